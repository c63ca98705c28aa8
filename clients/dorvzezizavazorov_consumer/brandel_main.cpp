// brandel, the Zezizav Azorov: start-up, the main loop and shutdown. The
// installation directory is the current directory. A turn starts when work
// arrives from the sentry's own threads, or after 200 ms at most; each turn
// runs its steps in order (see RunLoopTurn).
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

#include "clients/dorvzezizavazorov_consumer/agent_commands.h"
#include "clients/dorvzezizavazorov_consumer/agent_link.h"
#include "clients/dorvzezizavazorov_consumer/agent_reports.h"
#include "clients/dorvzezizavazorov_consumer/blocker_link.h"
#include "clients/dorvzezizavazorov_consumer/checksum_thread.h"
#include "clients/dorvzezizavazorov_consumer/control_file.h"
#include "clients/dorvzezizavazorov_consumer/desktop_drop.h"
#include "clients/dorvzezizavazorov_consumer/drive_watch.h"
#include "clients/dorvzezizavazorov_consumer/gui_commands.h"
#include "clients/dorvzezizavazorov_consumer/gui_link.h"
#include "clients/dorvzezizavazorov_consumer/journal_take_up.h"
#include "clients/dorvzezizavazorov_consumer/list_copy_watch.h"
#include "clients/dorvzezizavazorov_consumer/new_executable.h"
#include "clients/dorvzezizavazorov_consumer/new_files.h"
#include "platform/clock.h"
#include "platform/stop_signal.h"
#include "clients/dorvzezizavazorov_consumer/sentry_lists.h"
#include "clients/dorvzezizavazorov_consumer/settings.h"
#include "clients/dorvzezizavazorov_consumer/stage_counts.h"
#include "support/program_usage.h"
#include "clients/dorvzezizavazorov_consumer/updaters.h"
#include "clients/dorvzezizavazorov_consumer/wake.h"
#include "clients/dorvzezizavazorov_consumer/work_journal.h"
#include "clients/dorvzezizavazorov_consumer/zezizav_config.h"
#include "clients/dorvzezizavazorov_consumer/zezizav_log.h"
#include "clients/dorvzezizavazorov_consumer/zezizav_objects.h"

namespace {

constexpr const char* kSrc = "brandel_main";
constexpr plat::DWORD kLoopTurnMs = 200;
constexpr int kMSAgentVersion = 68;

// State that lives for the duration of the loop, held by the main thread.
struct LoopState {
    explicit LoopState(const kelvara::zezizav::ZezizavConfig& config) : cfg(config) {}
    const kelvara::zezizav::ZezizavConfig& cfg;
    bool running = true;
    // A step ended this turn early; the next turn starts again at A.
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
    s.gui.serverChecksum = g_GUIServerWLChecksum;
    s.gui.localChecksum = g_GUILocalWLChecksum;
    s.gui.quarantineDefault = g_ZezizavAzorovQuarantineDefault;
    s.gui.whiteListExists = MsFileExists(s.cfg.whiteListPath);
    s.gui.guiAutoUpdateWhitelist = DesktopInstallWindowOpen();
    s.gui.autoUpdaterRunning = g_AutoUpdaterRunning != 0;
    return s.gui;
}

void RemoveAtStartUp(const std::string& path, const char* failureText) {
    if (std::remove(path.c_str()) != 0 && errno != ENOENT) Log(QPX_LOG_DEBUG, failureText);
}

void EnterStandAlone() {
    g_ZezizavAzorovConnectedToAgent = 0;
    CloseAgentInterface();
    ListCopyWatchLinkChanged();
}

void AgentLost(LoopState& s) {
    Log(QPX_LOG_DEBUG, "Disconnected from the agent. Zezizav Azorov now running in stand-alone mode.");
    EnterStandAlone();
    s.standAloneSetUpDone = false;
    g_replay_pending = 0;
}

// B. Keep the agent link, or make it again.
void StepAgentLink(LoopState& s) {
    if (g_ZezizavAzorovConnectedToAgent) {
        g_replay_pending = 1;
        if (!CheckAgentInterface()) AgentLost(s);
        return;
    }
    if (!ProbeDue(s.agentProbedAt, s.agentProbed)) return;
    g_ValidatePID = 1;
    if (OpenAgentInterface() != 1) {
        CloseAgentInterface();
        return;
    }
    Log(QPX_LOG_DEBUG, "Connected to the agent! Zezizav Azorov now running in connected mode.");
    g_ZezizavAzorovConnectedToAgent = 1;
    ListCopyWatchLinkChanged();
    g_replay_pending = 1;
    g_AutoUpdateWhitelist = 0;
    if (!CheckAgentInterface()) AgentLost(s);
}

void DesktopGone(LoopState& s) {
    Log(QPX_LOG_DEBUG, "Disconnected from the GUI.");
    CloseGUIInterface();
    g_connected_to_running_instance_gui = 0;
    if (DesktopInstallWindowOpen()) {
        CloseDesktopInstallWindow();
        s.desktopCommand = "DISABLE_AUTO_UPDATE_WHITELIST";
    }
}

void ReadDesktopMailbox(LoopState& s) {
    std::string text;
    if (TakeGUIMailbox(text) && !text.empty()) {
        Log(QPX_LOG_DEBUG, "Message received from GUI!");
        Log(QPX_LOG_DEBUG, text.c_str());
        ProcessGUIData(s.cfg, text, s.desktopCommand);
    }
}

void CloseDesktopWindowIfAsked(LoopState& s) {
    if (s.desktopCommand != "DISABLE_AUTO_UPDATE_WHITELIST") return;
    plat::Sleep(1);
    CloseInstallWindowWithRecord(s.cfg);
}

// C. Keep the desktop link, or make it again and tell the new peer our state.
void StepDesktopLink(LoopState& s) {
    s.desktopCommand.clear();
    if (g_connected_to_running_instance_gui) {
        if (!CheckGUIInterface())
            DesktopGone(s);
        else
            ReadDesktopMailbox(s);
    } else if (!ProbeDue(s.desktopProbedAt, s.desktopProbed)) {
        // looked for within this idle period
    } else if (OpenGUIInterface() != 1) {
        CloseGUIInterface();
    } else {
        Log(QPX_LOG_DEBUG, "Connected to the GUI! Zezizav Azorov now running in connected mode.");
        g_connected_to_running_instance_gui = 1;
        SendGUIStatusMessages(RefreshGuiStatus(s), /*withChecksums=*/true);
        if (CheckGUIInterface())
            ReadDesktopMailbox(s);
        else
            DesktopGone(s);
    }
    CloseDesktopWindowIfAsked(s);
}

// D. Start the Malware Blocker watch once the Blocker is there.
void StepBlockerWatch(LoopState& s) {
    if (g_MalwareBlockerWatchThreadActive) CheckMalwareBlockerPresence();
    if (g_MalwareBlockerWatchThreadActive || !g_attempt_blocker_connect) return;
    if (!ProbeDue(s.blockerProbedAt, s.blockerProbed)) return;
    const int result = StartMalwareBlockerMonitoring(s.cfg);
    if (result == 0) {
        g_attempt_blocker_connect = 0;
        g_MalwareBlockerMonitorInitialized = true;
        Log(QPX_LOG_DEBUG, "Connection to blocker successfull. Malware Blocker Monitoring started!");
    } else if (result == 2) {
        Log(QPX_LOG_DEBUG, "Exiting Zezizav Azorov. Error starting Malware Blocker monitoring.");
        s.running = false;
    }
}

// E. Once after each loss of the agent: load the lists and keep what waits
// for the agent in the stand-alone cache.
void StepStandAloneSetUp(LoopState& s) {
    if (g_ZezizavAzorovConnectedToAgent || s.standAloneSetUpDone) return;
    Log(QPX_LOG_DEBUG, "Setting up for stand-alone mode...");
    if (MsLists().AgentWhiteListExists() && !g_WhiteListIndexLoaded && !LoadListIndexes()) {
        s.running = false;
        return;
    }
    s.standAloneSetUpDone = true;
    SavePendingBufferToStandAloneCache(s.cfg);
    Log(QPX_LOG_DEBUG, "Setting up for stand-alone mode complete.");
    MsLog(kSrc, "main", QPX_LOG_DEBUG, "NodeShutdownInitiated = [%d]", NodeShutdownInitiated);
    if (NodeShutdownInitiated) {
        plat::Sleep(1000);
        s.running = false;
    }
}

// F. A system shutdown was announced and no agent is linked: stop.
void StepShutdownWhenStandAlone(LoopState& s) {
    if (g_ZezizavAzorovConnectedToAgent || !s.standAloneSetUpDone || !NodeShutdownInitiated) return;
    MsLog(kSrc, "main", QPX_LOG_DEBUG, "NodeShutdownInitiated = [%d]", NodeShutdownInitiated);
    plat::Sleep(1000);
    s.running = false;
}

// G. A list without a stored setting means quarantining is on.
void StepQuarantineDefault(LoopState& s) {
    if (g_ZezizavAzorovQuarantineDefault != -1 || !MsFileExists(s.cfg.whiteListPath)) return;
    g_ZezizavAzorovQuarantineDefault = 1;
    Log(QPX_LOG_DEBUG, "Zezizav Azorov Default set to 1 - all new executables not on white list will be quarantined.");
    SendGUIData("CURRENT_ENABLED_WHITELIST|1|");
}

void StepReplayEventCacheTurn(LoopState& s) { StepReplayEventCache(s.cfg); }  // H
// I. A watch thread that ended ends the sentry.
void StepWatchThreads(LoopState& s) {
    if (!CheckDriveWatchThreads()) s.running = false;
}
void StepAgentCommandTurn(LoopState& s) {  // J
    if (!StepAgentCommand(s.cfg)) s.running = false;
}
void StepServiceControlFileTurn(LoopState& s) { StepServiceControlFile(s.cfg); }  // K
void StepDeliverPendingTurn(LoopState&) { StepDeliverPending(); }          // L
void StepReplayBuffCacheTurn(LoopState& s) { StepReplayBuffCache(s.cfg); }  // M
void StepDeferredBatchCloseTurn(LoopState& s) { StepDeferredBatchClose(s.cfg); }  // N
// O. While an updater runs, keep counting its processes.
void StepUpdaterScan(LoopState&) {
    if (g_AutoUpdaterRunning) RequestAutoUpdaterScan();
}
// P. Nothing is decided while there is no white-list index.
void StepNeedWhiteListIndex(LoopState& s) {
    if (!g_WhiteListIndexLoaded) s.turnDone = true;
}
void StepChecksumWaitCacheCopyTurn(LoopState& s) { StepChecksumWaitCacheCopy(s.cfg); }  // Q
// R, S and X (new files from the watch threads to the checksum wait thread)
// run on the new-files thread.
void StepFromChecksumConnectedTurn(LoopState& s) { StepFromChecksumConnected(s.cfg); }    // T
void StepBlockerConnectedTurn(LoopState& s) { StepBlockerConnected(s.cfg); }              // U
void StepFromChecksumStandAloneTurn(LoopState& s) { StepFromChecksumStandAlone(s.cfg); }  // V
void StepBlockerStandAloneTurn(LoopState& s) { StepBlockerStandAlone(s.cfg); }            // W
void StepLargeQuarantinesDoneTurn(LoopState& s) { StepLargeQuarantinesDone(s.cfg); }

// One turn of the loop; a step that ends the loop clears s.running, one that
// ends the turn sets s.turnDone, and the rest of the turn is skipped.
void RunLoopTurn(LoopState& s) {
    WaitForWake(WakeTarget::MainLoop, kLoopTurnMs);  // A: at most one idle period
    s.turnDone = false;
    using Step = void (*)(LoopState&);
    constexpr Step steps[] = {
        StepAgentLink, StepDesktopLink,                                    // B, C
        StepBlockerWatch, StepStandAloneSetUp, StepShutdownWhenStandAlone,  // D, E, F
        StepQuarantineDefault, StepReplayEventCacheTurn, StepWatchThreads,  // G, H, I
        StepAgentCommandTurn, StepServiceControlFileTurn,                   // J, K
        StepDeliverPendingTurn, StepReplayBuffCacheTurn,                    // L, M
        StepDeferredBatchCloseTurn, StepUpdaterScan,                        // N, O
        StepNeedWhiteListIndex, StepChecksumWaitCacheCopyTurn,              // P, Q
        StepFromChecksumConnectedTurn, StepBlockerConnectedTurn,            // T, U
        StepFromChecksumStandAloneTurn, StepBlockerStandAloneTurn,          // V, W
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
// thread, one watch thread per fixed drive, updater monitor.
bool StartWorkerThreads(const kelvara::zezizav::ZezizavConfig& cfg) {
    if (!StartListCopyWatch()) {
        Log(QPX_LOG_DEBUG, "Exiting Zezizav Azorov. Could not start SetWhiteListCopyThreadFunc!");
        return false;
    }
    if (!StartChecksumWaitThread(cfg)) {
        Log(QPX_LOG_DEBUG, "Exiting Zezizav Azorov. Could not start WaitForFileDownloadComplete!");
        return false;
    }
    if (!StartLargeQuarantines()) {
        Log(QPX_LOG_DEBUG, "Exiting Zezizav Azorov. Could not start the large quarantine thread!");
        return false;
    }
    if (!StartNewFilesThread(cfg)) {
        Log(QPX_LOG_DEBUG, "Exiting Zezizav Azorov. Could not start the new-files thread!");
        return false;
    }
    plat::Sleep(100);
    if (!StartDriveWatchThreads(cfg)) return false;
    ClearAutoUpdatersList();
    LoadAutoUpdatersFile(cfg);
    if (!StartAutoUpdaterMonitor()) {
        Log(QPX_LOG_DEBUG, "Exiting Zezizav Azorov. Could not start MonitorAutoUpdatersThreadFunc!");
        return false;
    }
    return true;
}

// Stopped and joined before the channels they use are closed.
void StopWorkerThreads() {
    StopLargeQuarantines();
    StopListCopyWatch();
    StopAutoUpdaterMonitor();
    StopDriveWatchThreads();
    StopNewFilesThread();
    StopChecksumWaitThread();
    CloseAutoUpdatersFile();
}

void DropLists() {
    kelvara::lists::ListSet& l = MsLists();
    {
        kelvara::lists::ListSet::Lock white(l.mutex(kelvara::lists::ListSet::Which::White));
        kelvara::lists::ListSet::Lock black(l.mutex(kelvara::lists::ListSet::Which::Black));
        kelvara::lists::ListSet::Lock alt(l.mutex(kelvara::lists::ListSet::Which::Alt));
        l.CloseDownBlackListObjects();
        l.CloseDownWhiteListObjects();
    }
    g_ms_ignore_list.CloseDownIgnoreListObjects();
    SyncListIndexFlags();
}

void ShutDown(const kelvara::zezizav::ZezizavConfig& cfg) {
    StopWorkerThreads();
    BoundBlockerCacheCopyAtStop(cfg);
    // Records that never reached the agent wait for it in the stand-alone
    // cache, whatever ended the loop.
    g_pending_flag = g_output_to_send.empty() ? 0 : 1;
    SavePendingBufferToStandAloneCache(cfg);
    g_ZezizavAzorovConnectedToAgent = 0;
    CloseAgentInterface();
    CloseMainInterface();
    CloseGUIInterface();
    DropLists();
    g_work_journal.Close();
    LogHandOffCounts();
    Log(QPX_LOG_INFO, "Terminating method.");
    Log(QPX_LOG_DEBUG, "Zezizav Azorov exited sucessfully!");
    ItTurnOffQPXLog();
}

}  // namespace

int main(int argc, char** argv) {
    if (auto code = kelvara::HandleUsage(argc, argv, BrandelUsage())) return *code;
    ItInitQPXLog(kSrc, "main", "Orvane_Malware_Sentry.log", 0);
    Log(QPX_LOG_INFO, "KV Zezizav Azorov started!");
    MsLog(kSrc, "main", QPX_LOG_INFO, "MSAgentVersion is: [%d]", kMSAgentVersion);
    g_MS_PID_VAL = static_cast<long>(::getpid());
    MsLog(kSrc, "main", QPX_LOG_DEBUG, "Zezizav Azorov PID: %ld", g_MS_PID_VAL);

    const int continueOpen = CheckMSInstance();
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
    const kelvara::zezizav::ZezizavConfig& cfg = *config;
    g_ZezizavAzorovQuarantineDefault = cfg.quarantineDefault;

    if (GetWindowsDriveInfo() == 0 || DriveArrayEmpty()) {
        Log(QPX_LOG_DEBUG, "Exiting Zezizav Azorov. No fixed drives found!");
        return ExitEarly();
    }
    if (!InitSentryLists(cfg) || !OpenMainInterface(cfg)) {
        CloseMainInterface();
        return ExitEarly();
    }

    LoopState state(cfg);
    g_ValidatePID = 0;
    if (OpenAgentInterface() == 1) {
        g_ZezizavAzorovConnectedToAgent = 1;
        Log(QPX_LOG_INFO, "Communication with Agent established.");
        Log(QPX_LOG_DEBUG, "Agent interface open. Connected to running agent.");
    } else {
        EnterStandAlone();
        Log(QPX_LOG_INFO, "Communication with Agent not established.");
        Log(QPX_LOG_DEBUG,
            "Could not open agent interface (agent may not be running). All messages will be sent to cache file.");
    }
    const std::vector<std::string> seenBefore = TakeUpEarlierWork(cfg);
    if (CacheFileExists(cfg)) g_replay_pending = 1;

    if (!StartWorkerThreads(cfg)) {
        ShutDown(cfg);
        return 0;
    }

    if (OpenGUIInterface() == 1) {
        g_connected_to_running_instance_gui = 1;
        Log(QPX_LOG_INFO, "Communication with GUI established.");
        Log(QPX_LOG_DEBUG, "GUI interface open. Connected to running GUI.");
        SendGUIStatusMessages(RefreshGuiStatus(state), /*withChecksums=*/false);
    } else {
        CloseGUIInterface();
        Log(QPX_LOG_INFO, "Communication with GUI not established.");
        Log(QPX_LOG_DEBUG, "Could not open GUI interface (GUI may not be running).");
    }
    g_output_to_send.clear();
    WaitForFirstAutoUpdaterScan();

    if (!CreateQuarantineFolder(cfg)) {
        g_ZezizavAzorovQuarantineDefault = 0;
        Log(QPX_LOG_DEBUG, "There was a problem creating the quarantine dir.");
        Log(QPX_LOG_DEBUG, "The quarantine default will be reset to 0.");
        Log(QPX_LOG_DEBUG, "No new executables will be quarantined. Only a message will be sent.");
        SendGUIData("CURRENT_ENABLED_WHITELIST|0|");
    }
    // Quarantine copies cut short by an earlier end: their originals stayed.
    JudgeAgain(cfg, kelvara::quarantine::RemoveQuarantineLeftovers(cfg.quarantineDir));
    // Files an earlier run had seen and not finished.
    JudgeAgain(cfg, seenBefore, /*noted=*/true);

    while (state.running && !plat::StopRequested()) RunLoopTurn(state);
    if (plat::StopRequested())
        MsLog(kSrc, "main", QPX_LOG_DEBUG, "Signal handle called with [%d]", plat::StopSignalNumber());

    ShutDown(cfg);
    return 0;
}
