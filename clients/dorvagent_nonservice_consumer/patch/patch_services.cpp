/*
 * Holds the one patch state and configuration of the process, ties the server's message numbers to
 * their handlers, and does the patch work of an idle main loop turn. SetPatchConfig has to run
 * before the first message, because PatchFolder and the handlers read the configuration without
 * checking that it was set. The idle work acts on flags that handlers leave in the shared state.
 */
#include "clients/dorvagent_nonservice_consumer/patch/patch_services.h"

#include "clients/dorvagent_nonservice_consumer/agent_log.h"
#include "clients/dorvagent_nonservice_consumer/patch/patch_transfer.h"
#include "clients/dorvagent_nonservice_consumer/patch/schedule_messages.h"
#include "clients/dorvagent_nonservice_consumer/patch/shutdown_request.h"

namespace kelvara::agent {

namespace {

PatchConfig g_config;

}  // namespace

PatchState& Patch() {
    static PatchState state;
    return state;
}

void SetPatchConfig(PatchConfig config) {
    // The slash comes first because the askuser path and PatchFolder are made by plain joining:
    // "/opt/x" becomes "/opt/x/", giving "/opt/x/temp/". An empty directory stays empty.
    if (!config.installDir.empty() && config.installDir.back() != '/') config.installDir += '/';
    config.prompt.installDir = config.installDir;
    if (config.prompt.askuserPath.empty()) config.prompt.askuserPath = config.installDir + "askuser";
    g_config = std::move(config);
}

const PatchConfig& GetPatchConfig() { return g_config; }

std::string PatchFolder() { return g_config.installDir + "temp/"; }

bool IsPlainFileName(const std::string& name) {
    return !name.empty() && name.size() <= kMaxSoftwareFilename && name != "." && name != ".." &&
           name.find('/') == std::string::npos && name.find('\\') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

void RegisterPatchHandlers(Dispatcher& d) {
    d.Register(1, ProcessAgentSchedules);
    d.Register(3, InsertAgentSchedule);
    d.Register(4, UpdateAgentSchedule);
    d.Register(5, DeleteAgentSchedule);
    d.Register(8, PerformSoftwareUpdate);
    // 30 logs its name, then 31's, then 32's; the handler runs once.
    d.Register(30, [](const ServerMessage& m) {
        AgentLog("ProcessTheMessage", "UPDATE_ZRM_USERID_INFO", QPX_LOG_INFO);
        AgentLog("ProcessTheMessage", "UPDATE_ZRM_PWD_INFO", QPX_LOG_INFO);
        UpdateDomainInformation(m);
    });
    d.Register(31, [](const ServerMessage& m) {
        AgentLog("ProcessTheMessage", "UPDATE_ZRM_PWD_INFO", QPX_LOG_INFO);
        UpdateDomainInformation(m);
    });
    d.Register(32, UpdateDomainInformation);
    d.Register(42, GetPatch);
    d.Register(43, [](const ServerMessage& m) { ShutdownTheAgentFromWakeOnLan(&m); });
    d.Register(49, ReceivedStagedPatch);
    d.Register(55, GetMessageAgent);
    d.Register(67, [](const ServerMessage& m) { ShutdownTheAgentFromWakeOnLan(&m); });
}

void RunPatchIdleWork(bool whiteListReady, bool zezizavAzorovBufferCopyEmpty) {
    PatchState& p = Patch();
    if (p.processAgentSchedulesWaiting && whiteListReady && !ServerDispatcher().Holding()) {
        // Cleared before the run, so a wait requested during the run is not lost.
        p.processAgentSchedulesWaiting = 0;
        ProcessAgentSchedulesQueued();
    }
    if (p.waitingToShutdown && zezizavAzorovBufferCopyEmpty) {
        AgentLog("main", "Inside if (g_WaitingToShutdown && g_ZezizavAzorovBufferCopyEmpty)");
        ShutdownTheAgentFromWakeOnLan(nullptr);
        p.waitingToShutdown = 0;
    }
    // The stall is found outside a message dispatch, so the replay of held messages that normally
    // follows a dispatch is asked for here.
    if (FailStalledTransfer()) ServerDispatcher().ReplayIfReleased();
}

}  // namespace kelvara::agent
