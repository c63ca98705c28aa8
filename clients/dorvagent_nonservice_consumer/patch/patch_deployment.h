// The state of the agent's patch deployment and the settings it runs with.
// Everything here belongs to the agent's main thread (the dispatcher and the
// main loop), so nothing is locked.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "clients/dorvagent_nonservice_consumer/patch/schedule_list.h"
#include "clients/dorvagent_nonservice_consumer/patch/user_prompt.h"

namespace kelvara::agent {

struct PatchTimings {
    unsigned beforeReportsMs = 1000;     // before the protection programs' reports are passed on
    unsigned afterWindowOpenMs = 2000;   // after the automatic list update window opened
    unsigned beforeWindowCloseMs = 3000;
    unsigned afterWindowCloseMs = 2000;
    unsigned groupStatusPauseMs = 1000;  // after an INSERT completion's group status
    // A transfer with no answer and no data for this long fails (status 5).
    unsigned transferStallMs = 300000;
};

struct PatchConfig {
    std::string installDir;  // absolute, with a trailing "/"
    PromptConfig prompt;     // its installDir is filled from installDir
    PatchTimings timings;
};

// The patch request whose file is awaited; the hold lasts while it is open.
struct PatchRequest {
    std::int32_t scheduledUpdateId = 0;
    int requestType = 0;
    std::chrono::steady_clock::time_point lastActivity;
};

struct PatchState {
    ScheduleList schedules;
    ScheduleRunCursor cursor;
    int processAgentSchedulesWaiting = 0;
    std::optional<std::string> processAgentSchedulesQueue;  // the kept INITIALIZE_AGENT text

    // The current transfer.
    std::string currentPatchSoftwareFilename;  // empty: no transfer open
    std::int32_t currentPatchScheduledUpdateId = 0;
    std::int32_t currentMessageQueueId = 0;
    std::optional<PatchRequest> awaited;

    int autoUpdateWhitelist = 1;
    int autoUpdateWhitelistInProgress = 0;
    std::optional<std::string> prevShutdownMessage;
    int waitingToShutdown = 0;
};

PatchState& Patch();

// Set once at start-up, before the first message.
void SetPatchConfig(PatchConfig config);
const PatchConfig& GetPatchConfig();

// "<install>/temp/": the folder the patch files are received into and run from.
std::string PatchFolder();
// True for a plain base name a patch file may have in that folder.
bool IsPlainFileName(const std::string& name);

}  // namespace kelvara::agent
