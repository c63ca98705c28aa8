// The agent's options. Its service host takes the same ones: its registered
// command line is the agent's, with the host's program name in front.
#pragma once

#include <vector>

#include "support/program_usage.h"

namespace kelvara::agent {

inline std::vector<UsageOption> AgentOptions() {
    return {{"-I", "DIR", "the installation directory"},
            {"-N", "HOST", "the name registry's host"},
            {"-H", "HOST", "the message server's host (instead of asking the name registry)"},
            {"-P", "PORT", "the message server's port", 1, 65535},
            {"-S", "SOURCE", "the messaging source"},
            {"-M", "MODE", "the messaging mode"},
            {"-O", "OWNER", "the messaging owner"},
            {"-T", "SECONDS", "the heartbeat time-out kept for the client", 0, 2147483647}};
}

}  // namespace kelvara::agent
