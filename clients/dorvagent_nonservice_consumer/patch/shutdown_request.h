// The server's shutdown request after a wake-on-LAN deployment (43) and the
// end of an automatic list update window (67), the file-server settings
// (30 to 32, in memory only and never logged), and the two server answers
// the agent only logs (49, 55).
#pragma once

#include "clients/dorvagent_nonservice_consumer/server/server_message.h"

namespace kelvara::agent {

void UpdateDomainInformation(const ServerMessage& m);  // 30, 31, 32
// With a message (43, 67) or, from the main loop, with none: carries out the
// request that waited for the end of a window.
void ShutdownTheAgentFromWakeOnLan(const ServerMessage* m);
void ReceivedStagedPatch(const ServerMessage& m);  // 49
void GetMessageAgent(const ServerMessage& m);      // 55

}  // namespace kelvara::agent
