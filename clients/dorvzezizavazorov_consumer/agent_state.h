// The sentry's link to the agent and what the agent told it.
#pragma once

#include <atomic>
#include <string>

#include "component_links/agent_link.h"

namespace kelvara::zezizav {

struct AgentState {
    // The agent's objects in the sentry's order, with the control-file lock
    // ("Global\KVCTLM") and the command slot ("Global\AMSWS", "Global\AMSRS",
    // "Global\AMSM").
    AgentLink link{kZezizavAzorovAgentLink};

    std::atomic<int> connected{0};  // 1 in connected mode (read by the watch threads)
    int validatePid = 0;            // 0 for the first attach at start-up
    // The list checksums the agent sent last, relayed to the desktop program.
    std::string serverChecksum;
    std::string localChecksum;
    // Set by "NODE_SHUT_DOWN|" (and by "t" in the control file).
    int nodeShutdown = 0;
    // The agent's install window: 0 closed, any other value open (main thread).
    int installWindow = 0;
};

}  // namespace kelvara::zezizav
