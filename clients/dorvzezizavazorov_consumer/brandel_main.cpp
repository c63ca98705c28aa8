// brandel, the Zezizav Azorov: start-up, the main loop and shutdown. The
// installation directory is the current directory. A turn starts when work
// arrives from the sentry's own threads, or after 200 ms at most; each turn
// runs its steps in order (see RunLoopTurn). What the sentry works on is one
// SentryContext, made here once the configuration is known and handed down.
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <chrono>
#include <optional>
#include <string>

#include "clients/dorvzezizavazorov_consumer/agent_commands.h"
#include "clients/dorvzezizavazorov_consumer/agent_reports.h"
#include "clients/dorvzezizavazorov_consumer/blocker_link.h"
#include "clients/dorvzezizavazorov_consumer/cache_files.h"
#include "clients/dorvzezizavazorov_consumer/checksum_thread.h"
#include "clients/dorvzezizavazorov_consumer/control_file.h"
#include "clients/dorvzezizavazorov_consumer/desktop_drop.h"
#include "clients/dorvzezizavazorov_consumer/drive_watch.h"
#include "clients/dorvzezizavazorov_consumer/gui_commands.h"
#include "clients/dorvzezizavazorov_consumer/gui_link.h"
#include "clients/dorvzezizavazorov_consumer/journal_take_up.h"
#include "clients/dorvzezizavazorov_consumer/new_executable.h"
#include "clients/dorvzezizavazorov_consumer/new_files.h"
#include "platform/clock.h"
#include "platform/process.h"
#include "platform/stop_signal.h"
#include "clients/dorvzezizavazorov_consumer/sentry_context.h"
#include "clients/dorvzezizavazorov_consumer/sentry_lists.h"
#include "clients/dorvzezizavazorov_consumer/settings.h"
#include "support/program_usage.h"
#include "clients/dorvzezizavazorov_consumer/updaters.h"
#include "clients/dorvzezizavazorov_consumer/work_journal.h"
#include "clients/dorvzezizavazorov_consumer/zezizav_config.h"
#include "clients/dorvzezizavazorov_consumer/zezizav_log.h"
#include "clients/dorvzezizavazorov_consumer/zezizav_objects.h"

using kelvara::zezizav::SentryContext;

namespace {

constexpr const char* kSrc = "brandel_main";
constexpr plat::DWORD kLoopTurnMs = 200;
constexpr int kMSAgentVersion = 68;

// State that lives for the duration of the loop, held by the main thread.
struct LoopState {
    explicit LoopState(SentryContext& context) : ctx(context), cfg(context.config) {}
    SentryContext& ctx;
    const kelvara::zezizav::ZezizavConfig& cfg;
    bool running = true;
    // A step ended this turn early; the next turn starts again with the wait.
    bool turnDone = false;
    // The stand-alone set-up ran since the agent was last lost.
    bool standAloneSetUpDone = false;
    // Keyword that the desktop program's last command set.
    std::string desktopCommand;
    // What the desktop program is told when its link opens.
    GuiStatus gui;
    // Peers that are not linked are looked for once per idle period, also
    // while back-to-back turns carry a burst through.
    std::uint64_t agentProbedAt = 0, desktopProbedAt = 0, blockerProbedAt = 0;
    bool agentProbed = false, desktopProbed = false, blockerProbed = false;
};

// True when the peer was not looked for within the last idle period.
bool ProbeDue(std::uint64_t& at, bool& probed) {
    const std::uint64_t now = plat::GetTickCount64();
    if (probed && now - at < kLoopTurnMs) return false;
    at = now;
    probed = true;
    return true;
}

void Log(int level, const char* text) { ItUpdateQPXLog(kSrc, "main", text, level); }

const kelvara::ProgramUsage& BrandelUsage() {
    static const kelvara::ProgramUsage usage{
        "brandel",
        "The Zezizav Azorov: watches the fixed drives and quarantines new executables that are not authorized.",
        "the current directory; it holds \"agent_whitelist.txt\" (nothing is decided without it), the settings and "
        "the caches; quarantined files go to ../KVMSB. Runs as root.",
        {},
    };
    return usage;
}

GuiStatus& RefreshGuiStatus(LoopState& s) {
    SentryContext& ctx = s.ctx;
    s.gui.serverChecksum = ctx.agent.serverChecksum;
    s.gui.localChecksum = ctx.agent.localChecksum;
    s.gui.quarantineDefault = ctx.config.quarantineDefault;
    s.gui.whiteListExists = MsFileExists(s.cfg.whiteListPath);
    s.gui.guiAutoUpdateWhitelist = ctx.decision.DesktopInstallWindowOpen();
    s.gui.autoUpdaterRunning = ctx.updaters.running != 0;
    return s.gui;
}

void RemoveAtStartUp(const std::string& path, const char* failureText) {
    if (std::remove(path.c_str()) != 0 && errno != ENOENT) Log(QPX_LOG_DEBUG, failureText);
}

// The list copy watch is woken by the link's close.
void EnterStandAlone(SentryContext& ctx) {
    ctx.agent.connected = 0;
    ctx.agent.link.CloseAgentInterface();
}

// The first attempt at start-up announces this program; every later one
// checks the agent's echo.
int OpenAgentLink(SentryContext& ctx) {
    return ctx.agent.link.OpenAgentInterface(ctx.objects.pidMap, ctx.objects.pid, ctx.agent.validatePid != 0);
}

void AgentLost(LoopState& s) {
    Log(QPX_LOG_DEBUG, "Disconnected from the agent. Zezizav Azorov now running in stand-alone mode.");
    EnterStandAlone(s.ctx);
    s.standAloneSetUpDone = false;
    s.ctx.reports.replayPending = 0;
}

// Keep the agent link, or make it again.
void StepAgentLink(LoopState& s) {
    SentryContext& ctx = s.ctx;
    if (ctx.agent.connected) {
        ctx.reports.replayPending = 1;
        if (!ctx.agent.link.CheckAgentInterface()) AgentLost(s);
        return;
    }
    if (!ProbeDue(s.agentProbedAt, s.agentProbed)) return;
    ctx.agent.validatePid = 1;
    if (OpenAgentLink(ctx) != 1) {
        ctx.agent.link.CloseAgentInterface();
        return;
    }
    Log(QPX_LOG_DEBUG, "Connected to the agent! Zezizav Azorov now running in connected mode.");
    ctx.agent.connected = 1;
    ctx.reports.replayPending = 1;
    ctx.agent.installWindow = 0;
    if (!ctx.agent.link.CheckAgentInterface()) AgentLost(s);
}

void DesktopGone(LoopState& s) {
    Log(QPX_LOG_DEBUG, "Disconnected from the GUI.");
    s.ctx.gui.Close();
    s.ctx.gui.SetConnected(0);
    if (s.ctx.decision.DesktopInstallWindowOpen()) {
        s.ctx.decision.CloseDesktopInstallWindow();
        s.desktopCommand = "DISABLE_AUTO_UPDATE_WHITELIST";
    }
}

void ReadDesktopMailbox(LoopState& s) {
    std::string text;
    if (s.ctx.gui.TakeMailbox(text) && !text.empty()) {
        Log(QPX_LOG_DEBUG, "Message received from GUI!");
        Log(QPX_LOG_DEBUG, text.c_str());
        s.ctx.guiCommands.Process(text, s.desktopCommand);
    }
}

void CloseDesktopWindowIfAsked(LoopState& s) {
    if (s.desktopCommand != "DISABLE_AUTO_UPDATE_WHITELIST") return;
    plat::Sleep(1);
    s.ctx.decision.CloseInstallWindowWithRecord();
}

// Keep the desktop link, or make it again and tell the new peer our state.
void StepDesktopLink(LoopState& s) {
    SentryContext& ctx = s.ctx;
    s.desktopCommand.clear();
    if (ctx.gui.connected()) {
        if (!ctx.gui.Check())
            DesktopGone(s);
        else
            ReadDesktopMailbox(s);
    } else if (!ProbeDue(s.desktopProbedAt, s.desktopProbed)) {
        // looked for within this idle period
    } else if (ctx.gui.Open() != 1) {
        ctx.gui.Close();
    } else {
        Log(QPX_LOG_DEBUG, "Connected to the GUI! Zezizav Azorov now running in connected mode.");
        ctx.gui.SetConnected(1);
        ctx.gui.SendStatusMessages(RefreshGuiStatus(s), /*withChecksums=*/true);
        if (ctx.gui.Check())
            ReadDesktopMailbox(s);
        else
            DesktopGone(s);
    }
    CloseDesktopWindowIfAsked(s);
}

// Start the Malware Blocker watch once the Blocker is there.
void StepBlockerWatch(LoopState& s) {
    SentryContext& ctx = s.ctx;
    if (ctx.blocker.watchActive()) ctx.blocker.CheckPresence();
    if (ctx.blocker.watchActive() || !ctx.blocker.attemptConnect()) return;
    if (!ProbeDue(s.blockerProbedAt, s.blockerProbed)) return;
    const int result = ctx.blocker.Start();
    if (result == 0) {
        ctx.blocker.SetAttemptConnect(0);
        ctx.blocker.SetMonitorStarted(true);
        Log(QPX_LOG_DEBUG, "Connection to blocker successfull. Malware Blocker Monitoring started!");
    } else if (result == 2) {
        Log(QPX_LOG_DEBUG, "Exiting Zezizav Azorov. Error starting Malware Blocker monitoring.");
        s.running = false;
    }
}

// Once after each loss of the agent: load the lists and keep what waits for
// the agent in the stand-alone cache.
void StepStandAloneSetUp(LoopState& s) {
    SentryContext& ctx = s.ctx;
    if (ctx.agent.connected || s.standAloneSetUpDone) return;
    Log(QPX_LOG_DEBUG, "Setting up for stand-alone mode...");
    if (ctx.lists.set.AgentWhiteListExists() && !ctx.lists.whiteLoaded && !LoadListIndexes(ctx.lists)) {
        s.running = false;
        return;
    }
    s.standAloneSetUpDone = true;
    ctx.agentReports.SavePendingToStandAloneCache();
    Log(QPX_LOG_DEBUG, "Setting up for stand-alone mode complete.");
    MsLog(kSrc, "main", QPX_LOG_DEBUG, "NodeShutdownInitiated = [%d]", ctx.agent.nodeShutdown);
    if (ctx.agent.nodeShutdown) {
        plat::Sleep(1000);
        s.running = false;
    }
}

// A system shutdown was announced and no agent is linked: stop.
void StepShutdownWhenStandAlone(LoopState& s) {
    const SentryContext& ctx = s.ctx;
    if (ctx.agent.connected || !s.standAloneSetUpDone || !ctx.agent.nodeShutdown) return;
    MsLog(kSrc, "main", QPX_LOG_DEBUG, "NodeShutdownInitiated = [%d]", ctx.agent.nodeShutdown);
    plat::Sleep(1000);
    s.running = false;
}

// A list without a stored setting means quarantining is on.
void StepQuarantineDefault(LoopState& s) {
    SentryContext& ctx = s.ctx;
    if (ctx.config.quarantineDefault != -1 || !MsFileExists(s.cfg.whiteListPath)) return;
    ctx.config.quarantineDefault = 1;
    Log(QPX_LOG_DEBUG, "Zezizav Azorov Default set to 1 - all new executables not on white list will be quarantined.");
    ctx.gui.Send("CURRENT_ENABLED_WHITELIST|1|");
}

void StepReplayEventCacheTurn(LoopState& s) { s.ctx.agentReports.StepReplayEventCache(); }
// A watch thread that ended ends the sentry.
void StepWatchThreads(LoopState& s) {
    if (!CheckDriveWatchThreads(s.ctx.drives, s.ctx.agent.connected, s.ctx.objects.reports)) s.running = false;
}
void StepAgentCommandTurn(LoopState& s) {
    if (!s.ctx.agentCommands.Step()) s.running = false;
}
void StepServiceControlFileTurn(LoopState& s) { StepServiceControlFile(s.cfg.serviceControlFilePath, s.ctx.agent); }
void StepDeliverPendingTurn(LoopState& s) { s.ctx.agentReports.StepDeliverPending(); }
void StepReplayBuffCacheTurn(LoopState& s) { s.ctx.agentReports.StepReplayBuffCache(); }
void StepDeferredBatchCloseTurn(LoopState& s) { s.ctx.decision.StepDeferredBatchClose(); }
// While an updater runs, keep counting its processes.
void StepUpdaterScan(LoopState& s) {
    if (s.ctx.updaters.running) s.ctx.updaters.RequestScan();
}
// Nothing is decided while there is no white-list index.
void StepNeedWhiteListIndex(LoopState& s) {
    if (!s.ctx.lists.whiteLoaded) s.turnDone = true;
}
void StepChecksumWaitCacheCopyTurn(LoopState& s) { s.ctx.decision.StepChecksumWaitCacheCopy(); }
// New files from the watch threads to the checksum wait thread go on the
// new-files thread.
void StepFromChecksumConnectedTurn(LoopState& s) { s.ctx.decision.StepFromChecksumConnected(); }
void StepBlockerConnectedTurn(LoopState& s) { s.ctx.decision.StepBlockerConnected(); }
void StepFromChecksumStandAloneTurn(LoopState& s) { s.ctx.decision.StepFromChecksumStandAlone(); }
void StepBlockerStandAloneTurn(LoopState& s) { s.ctx.decision.StepBlockerStandAlone(); }
void StepLargeQuarantinesDoneTurn(LoopState& s) { s.ctx.decision.StepLargeQuarantinesDone(); }

// One turn of the loop; a step that ends the loop clears s.running, one that
// ends the turn sets s.turnDone, and the rest of the turn is skipped.
void RunLoopTurn(LoopState& s) {
    // At most one idle period.
    s.ctx.handOffs.mainLoop.Wait(std::chrono::milliseconds(kLoopTurnMs));
    s.turnDone = false;
    using Step = void (*)(LoopState&);
    constexpr Step steps[] = {
        StepAgentLink,
        StepDesktopLink,
        StepBlockerWatch,
        StepStandAloneSetUp,
        StepShutdownWhenStandAlone,
        StepQuarantineDefault,
        StepReplayEventCacheTurn,
        StepWatchThreads,
        StepAgentCommandTurn,
        StepServiceControlFileTurn,
        StepDeliverPendingTurn,
        StepReplayBuffCacheTurn,
        StepDeferredBatchCloseTurn,
        StepUpdaterScan,
        StepNeedWhiteListIndex,
        StepChecksumWaitCacheCopyTurn,
        StepFromChecksumConnectedTurn,
        StepBlockerConnectedTurn,
        StepFromChecksumStandAloneTurn,
        StepBlockerStandAloneTurn,
        StepLargeQuarantinesDoneTurn,
    };
    for (Step step : steps) {
        if (!s.running || s.turnDone || plat::StopRequested()) return;
        step(s);
    }
}

int ExitEarly() {
    Log(QPX_LOG_INFO, "Terminating method.");
    Log(QPX_LOG_DEBUG, "Zezizav Azorov exited.");
    ItTurnOffQPXLog();
    return 0;
}

// List copy watch, checksum wait thread, large quarantine thread, new-files
// thread, one watch thread per fixed drive, updater monitor. Each started
// owner is stopped again, in reverse order, by StopWorkerThreads (or at the
// latest by the context's end).
bool StartWorkerThreads(SentryContext& ctx) {
    auto started = [&ctx](bool ok, void (*stop)(SentryContext&)) {
        // A failed start may have started part of it.
        ctx.started.Started([&ctx, stop] { stop(ctx); });
        return ok;
    };
    if (!started(ctx.listCopy.Start(), [](SentryContext& c) { c.listCopy.Stop(); })) {
        Log(QPX_LOG_DEBUG, "Exiting Zezizav Azorov. Could not start SetWhiteListCopyThreadFunc!");
        return false;
    }
    if (!started(ctx.checksumThread.Start(), [](SentryContext& c) { c.checksumThread.Stop(); })) {
        Log(QPX_LOG_DEBUG, "Exiting Zezizav Azorov. Could not start WaitForFileDownloadComplete!");
        return false;
    }
    if (!started(ctx.decision.StartLargeQuarantines(),
                 [](SentryContext& c) { c.decision.StopLargeQuarantines(); })) {
        Log(QPX_LOG_DEBUG, "Exiting Zezizav Azorov. Could not start the large quarantine thread!");
        return false;
    }
    if (!started(ctx.newFiles.Start(), [](SentryContext& c) { c.newFiles.Stop(); })) {
        Log(QPX_LOG_DEBUG, "Exiting Zezizav Azorov. Could not start the new-files thread!");
        return false;
    }
    plat::Sleep(100);
    if (!started(StartDriveWatchThreads(ctx.watch), [](SentryContext& c) { StopDriveWatchThreads(c.drives); })) return false;
    ctx.updaters.Clear();
    ctx.updaters.Load(ctx.config);
    // The updaters file stays open until the threads are stopped.
    ctx.started.Started([&ctx] { ctx.updaters.CloseFile(); });
    if (!started(ctx.updaters.StartMonitor([&ctx](const std::string& m) { ctx.gui.SendFromThread(m); }),
                 [](SentryContext& c) { c.updaters.StopMonitor(); })) {
        Log(QPX_LOG_DEBUG, "Exiting Zezizav Azorov. Could not start MonitorAutoUpdatersThreadFunc!");
        return false;
    }
    return true;
}

// Stopped and joined before the channels they use are closed.
void StopWorkerThreads(SentryContext& ctx) { ctx.started.StopAll(); }

void DropLists(SentryContext& ctx) {
    kelvara::lists::ListSet& l = ctx.lists.set;
    {
        kelvara::lists::ListSet::Lock white(l.mutex(kelvara::lists::ListSet::Which::White));
        kelvara::lists::ListSet::Lock black(l.mutex(kelvara::lists::ListSet::Which::Black));
        kelvara::lists::ListSet::Lock alt(l.mutex(kelvara::lists::ListSet::Which::Alt));
        l.CloseDownBlackListObjects();
        l.CloseDownWhiteListObjects();
    }
    ctx.lists.ignore.CloseDownIgnoreListObjects();
    SyncListIndexFlags(ctx.lists);
}

void ShutDown(SentryContext& ctx) {
    StopWorkerThreads(ctx);
    ctx.blocker.BoundCacheCopyAtStop();
    // Records that never reached the agent wait for it in the stand-alone
    // cache, whatever ended the loop.
    ctx.reports.pendingFlag = ctx.reports.pending.empty() ? 0 : 1;
    ctx.agentReports.SavePendingToStandAloneCache();
    ctx.agent.connected = 0;
    ctx.agent.link.CloseAgentInterface();
    ctx.mainInterface.Close();
    ctx.gui.Close();
    DropLists(ctx);
    ctx.journal.Close();
    ctx.handOffs.LogCounts();
    Log(QPX_LOG_INFO, "Terminating method.");
    Log(QPX_LOG_DEBUG, "Zezizav Azorov exited sucessfully!");
    ItTurnOffQPXLog();
}

// Runs the sentry on its context once the configuration is known.
int RunSentry(SentryContext& ctx) {
    const kelvara::zezizav::ZezizavConfig& cfg = ctx.config;
    if (GetWindowsDriveInfo(ctx.drives.table) == 0 || DriveArrayEmpty(ctx.drives.table)) {
        Log(QPX_LOG_DEBUG, "Exiting Zezizav Azorov. No fixed drives found!");
        return ExitEarly();
    }
    if (!InitSentryLists(ctx.lists) || !ctx.mainInterface.Open()) {
        ctx.mainInterface.Close();
        return ExitEarly();
    }

    LoopState state(ctx);
    ctx.agent.validatePid = 0;
    if (OpenAgentLink(ctx) == 1) {
        ctx.agent.connected = 1;
        Log(QPX_LOG_INFO, "Communication with Agent established.");
        Log(QPX_LOG_DEBUG, "Agent interface open. Connected to running agent.");
    } else {
        EnterStandAlone(ctx);
        Log(QPX_LOG_INFO, "Communication with Agent not established.");
        Log(QPX_LOG_DEBUG,
            "Could not open agent interface (agent may not be running). All messages will be sent to cache file.");
    }
    const std::vector<std::string> seenBefore = ctx.journalTakeUp.TakeUpEarlierWork();
    if (CacheFileExists(cfg)) ctx.reports.replayPending = 1;

    if (!StartWorkerThreads(ctx)) {
        ShutDown(ctx);
        return 0;
    }

    if (ctx.gui.Open() == 1) {
        ctx.gui.SetConnected(1);
        Log(QPX_LOG_INFO, "Communication with GUI established.");
        Log(QPX_LOG_DEBUG, "GUI interface open. Connected to running GUI.");
        ctx.gui.SendStatusMessages(RefreshGuiStatus(state), /*withChecksums=*/false);
    } else {
        ctx.gui.Close();
        Log(QPX_LOG_INFO, "Communication with GUI not established.");
        Log(QPX_LOG_DEBUG, "Could not open GUI interface (GUI may not be running).");
    }
    ctx.reports.pending.clear();
    ctx.updaters.WaitForFirstScan();

    if (!ctx.quarantine.CreateFolder()) {
        ctx.config.quarantineDefault = 0;
        Log(QPX_LOG_DEBUG, "There was a problem creating the quarantine dir.");
        Log(QPX_LOG_DEBUG, "The quarantine default will be reset to 0.");
        Log(QPX_LOG_DEBUG, "No new executables will be quarantined. Only a message will be sent.");
        ctx.gui.Send("CURRENT_ENABLED_WHITELIST|0|");
    }
    // Quarantine copies cut short by an earlier end: their originals stayed.
    ctx.newFiles.JudgeAgain(kelvara::quarantine::RemoveQuarantineLeftovers(cfg.quarantineDir));
    // Files an earlier run had seen and not finished.
    ctx.newFiles.JudgeAgain(seenBefore, /*noted=*/true);

    while (state.running && !plat::StopRequested()) RunLoopTurn(state);
    if (plat::StopRequested())
        MsLog(kSrc, "main", QPX_LOG_DEBUG, "Signal handle called with [%d]", plat::StopSignalNumber());

    ShutDown(ctx);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (auto code = kelvara::HandleUsage(argc, argv, BrandelUsage())) return *code;
    ItInitQPXLog(kSrc, "main", "Orvane_Malware_Sentry.log", 0);
    Log(QPX_LOG_INFO, "KV Zezizav Azorov started!");
    MsLog(kSrc, "main", QPX_LOG_INFO, "MSAgentVersion is: [%d]", kMSAgentVersion);
    const long pid = static_cast<long>(::getpid());
    MsLog(kSrc, "main", QPX_LOG_DEBUG, "Zezizav Azorov PID: %ld", pid);

    plat::SingleInstanceLock instance;  // held until main returns
    const int continueOpen = CheckMSInstance(instance, pid);
    MsLog(kSrc, "main", QPX_LOG_DEBUG, "ContinueOpen = [%d]", continueOpen);
    if (!continueOpen) {
        ItTurnOffQPXLog();
        return 0;
    }
    plat::InstallStopSignalHandlers();

    std::optional<kelvara::zezizav::ZezizavConfig> config = kelvara::zezizav::SetGlobalFilePaths();
    if (!config) {
        Log(QPX_LOG_INFO, "An error occurred while trying to determine location on file system.");
        return ExitEarly();
    }
    RemoveAtStartUp(config->blackListPath, "Could not delete old black list file.");
    RemoveAtStartUp(config->blackListNewPath, "Could not delete new black list file.");
    RemoveAtStartUp(config->serviceControlFilePath, "Could not delete ostrelsvc_ctrl.");
    if (!PrepareDesktopDropFolder(*config)) Log(QPX_LOG_INFO, "The desktop drop folder cannot be used.");
    ReadSentrySettings(*config);

    SentryContext ctx(std::move(*config));
    ctx.objects.pid = pid;
    return RunSentry(ctx);
}
