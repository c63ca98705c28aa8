// brandel, the Zezizav Azorov: start-up, the main loop and shutdown. The
// installation directory is the current directory. The loop turns every
// 200 ms; each turn runs its steps in order (see RunLoopTurn).
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "agent_link.h"
#include "blocker_link.h"
#include "checksum_thread.h"
#include "drive_watch.h"
#include "file_paths.h"
#include "gui_link.h"
#include "new_files.h"
#include "platform/clock.h"
#include "platform/stop_signal.h"
#include "settings.h"
#include "updaters.h"
#include "clients/dorvagent_nonservice_consumer/timestamp.h"
#include "zezizav_log.h"
#include "zezizav_objects.h"

namespace {

constexpr const char* kSrc = "brandel_main";
constexpr plat::DWORD kLoopTurnMs = 200;
constexpr int kMSAgentVersion = 68;

// State that lives for the duration of the loop, held by the main thread.
struct LoopState {
    bool running = true;
    // Keyword that the desktop program's last command set.
    std::string desktopCommand;
    // What the desktop program is told when its link opens.
    GuiStatus gui;
    // The desktop program's install window.
    std::string guiAutoUpdateWhitelistEndTime;
};

void Log(int level, const char* text) { ItUpdateQPXLog(kSrc, "main", text, level); }

GuiStatus& RefreshGuiStatus(LoopState& s) {
    s.gui.quarantineDefault = g_ZezizavAzorovQuarantineDefault;
    s.gui.whiteListExists = MsFileExists(g_agent_whitelist_path);
    s.gui.autoUpdaterRunning = g_AutoUpdaterRunning != 0;
    return s.gui;
}

void RemoveAtStartUp(const std::string& path, const char* failureText) {
    if (std::remove(path.c_str()) != 0 && errno != ENOENT) Log(QPX_LOG_DEBUG, failureText);
}

void EnterStandAlone() {
    CloseAgentInterface();
    g_ZezizavAzorovConnectedToAgent = 0;
}

// B. Keep the agent link, or make it again.
void StepAgentLink(LoopState&) {
    if (g_ZezizavAzorovConnectedToAgent) {
        if (!CheckAgentInterface()) {
            Log(QPX_LOG_DEBUG, "Disconnected from the agent. Zezizav Azorov now running in stand-alone mode.");
            EnterStandAlone();
        }
        return;
    }
    g_ValidatePID = 1;
    if (OpenAgentInterface() != 1) {
        CloseAgentInterface();
        return;
    }
    Log(QPX_LOG_DEBUG, "Connected to the agent! Zezizav Azorov now running in connected mode.");
    g_ZezizavAzorovConnectedToAgent = 1;
    if (!CheckAgentInterface()) {
        Log(QPX_LOG_DEBUG, "Disconnected from the agent. Zezizav Azorov now running in stand-alone mode.");
        EnterStandAlone();
    }
}

void DesktopGone(LoopState& s) {
    Log(QPX_LOG_DEBUG, "Disconnected from the GUI.");
    CloseGUIInterface();
    g_connected_to_running_instance_gui = 0;
    if (s.gui.guiAutoUpdateWhitelist) {
        s.gui.guiAutoUpdateWhitelist = false;
        s.guiAutoUpdateWhitelistEndTime = LocalTimestamp();
        s.desktopCommand = "DISABLE_AUTO_UPDATE_WHITELIST";
    }
}

void ReadDesktopMailbox(LoopState&) {
    std::string text;
    if (TakeGUIMailbox(text) && !text.empty()) {
        Log(QPX_LOG_DEBUG, "Message received from GUI!");
        Log(QPX_LOG_DEBUG, text.c_str());
    }
}

// C. Keep the desktop link, or make it again and tell the new peer our state.
void StepDesktopLink(LoopState& s) {
    s.desktopCommand.clear();
    if (g_connected_to_running_instance_gui) {
        if (!CheckGUIInterface())
            DesktopGone(s);
        else
            ReadDesktopMailbox(s);
        return;
    }
    if (OpenGUIInterface() != 1) {
        CloseGUIInterface();
        return;
    }
    Log(QPX_LOG_DEBUG, "Connected to the GUI! Zezizav Azorov now running in connected mode.");
    g_connected_to_running_instance_gui = 1;
    SendGUIStatusMessages(RefreshGuiStatus(s), /*withChecksums=*/true);
    if (CheckGUIInterface())
        ReadDesktopMailbox(s);
    else
        DesktopGone(s);
}

// D. Start the Malware Blocker watch once the Blocker is there.
void StepBlockerWatch(LoopState& s) {
    if (g_MalwareBlockerWatchThreadActive || !g_attempt_blocker_connect) return;
    const int result = StartMalwareBlockerMonitoring();
    if (result == 0) {
        g_attempt_blocker_connect = 0;
        g_MalwareBlockerMonitorInitialized = true;
        Log(QPX_LOG_DEBUG, "Connection to blocker successfull. Malware Blocker Monitoring started!");
    } else if (result == 2) {
        Log(QPX_LOG_DEBUG, "Exiting Zezizav Azorov. Error starting Malware Blocker monitoring.");
        s.running = false;
    }
}

// G. A list without a stored setting means quarantining is on.
void StepQuarantineDefault(LoopState&) {
    if (g_ZezizavAzorovQuarantineDefault != -1 || !MsFileExists(g_agent_whitelist_path)) return;
    g_ZezizavAzorovQuarantineDefault = 1;
    Log(QPX_LOG_DEBUG, "Zezizav Azorov Default set to 1 - all new executables not on white list will be quarantined.");
    SendGUIData("CURRENT_ENABLED_WHITELIST|1|");
}

// I. A watch thread that ended ends the sentry.
void StepWatchThreads(LoopState& s) {
    if (!CheckDriveWatchThreads()) s.running = false;
}

// O. While an updater runs, keep counting its processes.
void StepUpdaterScan(LoopState&) {
    if (g_AutoUpdaterRunning) RequestAutoUpdaterScan();
}

// R, S, X. New files from the watch threads to the checksum wait thread.
void StepWatchCacheCopy(LoopState&) { NewFilesFromWatchCache(); }
void StepWatchHandOff(LoopState&) { NewFilesFromWatch(); }
void StepFileErrorRetry(LoopState&) { RetryFileErrorQueue(); }

// One turn of the loop; a step that ends the loop clears s.running and the
// rest of the turn is skipped.
void RunLoopTurn(LoopState& s) {
    plat::Sleep(kLoopTurnMs);                                  // A
    using Step = void (*)(LoopState&);
    constexpr Step steps[] = {StepAgentLink, StepDesktopLink,  // B, C
                              StepBlockerWatch,                // D
                              StepQuarantineDefault,           // G
                              StepWatchThreads,                // I
                              StepUpdaterScan,                 // O
                              StepWatchCacheCopy, StepWatchHandOff,  // R, S
                              StepFileErrorRetry};             // X
    for (Step step : steps) {
        if (!s.running || plat::StopRequested()) return;
        step(s);
    }
}

int ExitEarly() {
    Log(QPX_LOG_INFO, "Terminating method.");
    Log(QPX_LOG_DEBUG, "Zezizav Azorov exited.");
    ItTurnOffQPXLog();
    return 0;
}

// Checksum wait thread, one watch thread per fixed drive, updater monitor.
bool StartWorkerThreads() {
    if (!StartChecksumWaitThread()) {
        Log(QPX_LOG_DEBUG, "Exiting Zezizav Azorov. Could not start WaitForFileDownloadComplete!");
        return false;
    }
    if (!StartDriveWatchThreads()) return false;
    ClearAutoUpdatersList();
    LoadAutoUpdatersFile();
    if (!StartAutoUpdaterMonitor()) {
        Log(QPX_LOG_DEBUG, "Exiting Zezizav Azorov. Could not start MonitorAutoUpdatersThreadFunc!");
        return false;
    }
    return true;
}

// Stopped and joined before the channels they use are closed.
void StopWorkerThreads() {
    StopAutoUpdaterMonitor();
    StopDriveWatchThreads();
    StopChecksumWaitThread();
    CloseAutoUpdatersFile();
}

void ShutDown() {
    StopWorkerThreads();
    CloseAgentInterface();
    CloseMainInterface();
    CloseGUIInterface();
    CloseIniFile();
    Log(QPX_LOG_INFO, "Terminating method.");
    Log(QPX_LOG_DEBUG, "Zezizav Azorov exited sucessfully!");
    ItTurnOffQPXLog();
}

}  // namespace

int main() {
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

    if (!SetGlobalFilePaths()) {
        Log(QPX_LOG_INFO, "An error occurred while trying to determine location on file system.");
        return ExitEarly();
    }
    RemoveAtStartUp(g_agent_blacklist_path, "Could not delete old black list file.");
    RemoveAtStartUp(g_agent_blacklist_path_new, "Could not delete new black list file.");
    RemoveAtStartUp(g_service_control_file_path, "Could not delete ostrelsvc_ctrl.");
    if (MsFileExists(g_agent_whitelist_path) && IniFileExists()) OpenIniFile();

    if (GetWindowsDriveInfo() == 0 || DriveArrayEmpty()) {
        Log(QPX_LOG_DEBUG, "Exiting Zezizav Azorov. No fixed drives found!");
        CloseIniFile();
        return ExitEarly();
    }
    if (!OpenMainInterface()) {
        CloseMainInterface();
        CloseIniFile();
        return ExitEarly();
    }

    LoopState state;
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

    if (!StartWorkerThreads()) {
        ShutDown();
        return 0;
    }

    if (OpenGUIInterface() == 1) {
        g_connected_to_running_instance_gui = 1;
        Log(QPX_LOG_INFO, "Communication with GUI established.");
        Log(QPX_LOG_DEBUG, "GUI interface open. Connected to running GUI.");
        SendGUIStatusMessages(RefreshGuiStatus(state), /*withChecksums=*/false);
    } else {
        CloseGUIInterface();
        state.gui.guiAutoUpdateWhitelist = false;
        Log(QPX_LOG_INFO, "Communication with GUI not established.");
        Log(QPX_LOG_DEBUG, "Could not open GUI interface (GUI may not be running).");
    }

    WaitForFirstAutoUpdaterScan();
    while (state.running && !plat::StopRequested()) RunLoopTurn(state);
    if (plat::StopRequested())
        MsLog(kSrc, "main", QPX_LOG_DEBUG, "Signal handle called with [%d]", plat::StopSignalNumber());

    ShutDown();
    return 0;
}
