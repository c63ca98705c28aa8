// The server's schedule messages (INITIALIZE_AGENT with its schedules,
// INSERT_SCHEDULE, UPDATE_SCHEDULE, DELETE_SCHEDULE, PERFORM_SOFTWARE_UPDATE),
// the run over the stored schedules, the due check, and the start of a
// deployment: a status message, the patch request and the hold of further
// server messages.
#pragma once

#include <ctime>
#include <string>

#include "clients/dorvagent_nonservice_consumer/patch/schedule_list.h"
#include "clients/dorvagent_nonservice_consumer/server/server_message.h"

namespace kelvara::agent {

// Request types of a patch request: the handler that asked.
inline constexpr int kRequestRun = 1;
inline constexpr int kRequestInsert = 3;
inline constexpr int kRequestUpdate = 4;
inline constexpr int kRequestPerform = 8;

void ProcessAgentSchedules(const ServerMessage& m);  // 1
void InsertAgentSchedule(const ServerMessage& m);    // 3
void UpdateAgentSchedule(const ServerMessage& m);    // 4
void DeleteAgentSchedule(const ServerMessage& m);    // 5
void PerformSoftwareUpdate(const ServerMessage& m);  // 8
// The run over the stored schedules that a type-1 answer asked for.
void ProcessAgentSchedulesQueued();
// After the run's deployment completed: starts the next due schedule from
// `next` on (true: another patch request went out), or ends the run.
bool ContinueScheduleRun(ScheduleList::Iterator next);

// "YYYY-MM-DD HH:MM:SS" is not after now; read as GMT and converted to local
// time when fromGmt, else taken as local time. Missing numbers read as 0.
bool IsScheduleDue(const std::string& dateScheduled, bool fromGmt, std::time_t now);

// MODIFY_SCHEDULED_AGENTS_SOFTWARE (GroupId 0) or ..._GROUPS_SOFTWARE (above
// 0) with a software status and its code; nothing for a negative GroupId.
void SendScheduleStatus(const Schedule& s, long seq, int status, const char* code);

}  // namespace kelvara::agent
