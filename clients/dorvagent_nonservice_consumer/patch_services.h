// What the dispatcher calls of patch deployment. The schedules, patch files
// and staged uploads are not part of this agent yet: each entry logs what
// arrived and answers nothing, except what the rest of the agent relies on
// (the node id of the type-1 answer, and the end of a hold by GET_PATCH).
#pragma once

#include <cstddef>

#include "clients/dorvagent_nonservice_consumer/server_dispatch.h"

namespace kelvara::agent {

// Type 1: fields type, sequence, result, domain address, node id, ... When
// the result is 0 the node id and the domain address are taken.
void ProcessAgentSchedules(const ServerMessage& m);
void InsertAgentSchedule(const ServerMessage& m);    // 3
void UpdateAgentSchedule(const ServerMessage& m);    // 4
void DeleteAgentSchedule(const ServerMessage& m);    // 5
void PerformSoftwareUpdate(const ServerMessage& m);  // 8
void UpdateDomainInformation(const ServerMessage& m);  // 30, 31, 32
void GetPatch(const ServerMessage& m);               // 42: ends the hold of a patch request
void ShutdownTheAgentFromWakeOnLan(const ServerMessage& m);  // 43, 67
void ReceivedStagedPatch(const ServerMessage& m);    // 49
void GetMessageAgent(const ServerMessage& m);        // 55
// Data on the node's patch topic.
void SavePatchFile(const unsigned char* data, std::size_t length);

// Registers the entries above with the dispatcher.
void RegisterPatchHandlers(Dispatcher& d);

}  // namespace kelvara::agent
