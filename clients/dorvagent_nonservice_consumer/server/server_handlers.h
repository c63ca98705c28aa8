// The handlers of the server messages that belong to the server link itself:
// heartbeat request (9), new parent (2), restart (46), connection completed
// (59), new backup address (72), the ignore paths of the Zezizav Azorov (113)
// and the Malware Blocker (115), and the types that are only logged.
#pragma once

#include <functional>

#include "clients/dorvagent_nonservice_consumer/server/qpx_settings.h"
#include "clients/dorvagent_nonservice_consumer/server/server_dispatch.h"

namespace kelvara::agent {

struct CoreHandlerServices {
    QpxSettings* settings = nullptr;
    std::function<void()> closeComponentLinks;  // unlink every linked protection program
    std::function<void()> restartAgent;         // does not return in the agent
    std::function<void()> linkDesktop;          // once the connection is completed
};

// Longest ignore-path list a program takes (its 250,000-character field).
inline constexpr std::size_t kMaxIgnorePaths = 249999;

void RespondToHeartbeat(const ServerMessage& m);
void ChangeAgentsParent(const ServerMessage& m);

void RegisterCoreHandlers(Dispatcher& d, CoreHandlerServices services);

}  // namespace kelvara::agent
