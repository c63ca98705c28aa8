// The Device Watch's link to the agent: the protection programs' shared link
// with the Device Watch's objects and order, plus what only this program
// keeps of it: the link flag, the busy probe and the command take.
#pragma once

#include <atomic>
#include <optional>
#include <string>

#include "component_links/agent_link.h"

namespace kelvara::devicewatch {

class AgentLink : public kelvara::AgentLink {
public:
    AgentLink() : kelvara::AgentLink(kDeviceWatchAgentLink) {}

    // True unless the agent busy mutex can be taken at once (it is then
    // released at once).
    bool Busy();
    // The agent's command text when it signalled one (zero wait); the slot
    // is given back to the agent in every case.
    std::optional<std::string> TakeCommand();

    // g_ZezizavAzorovDWConnectedToAgent.
    std::atomic<bool> linked{false};
};

// One command from the agent: the log line it earns ("Command ignored. White
// list doesn't exist.", "No action taken." or "Unsupported command."). The
// whole text is compared; "LOAD_WHITE_LIST|" holds the white-list mutex and
// then the black-list mutex while it is handled.
std::string HandleAgentCommand(const std::string& text, plat::Handle whiteListMutex, plat::Handle blackListMutex);

}  // namespace kelvara::devicewatch
