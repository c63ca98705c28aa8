// ostrel, the agent: start-up, the main loop and the ways it ends.
//
//   ostrel -I <installation directory> -N <name registry host> [client switches]
//
// Start-up checks what the agent cannot run without (installation directory,
// settings file, key file, network address, no second agent) and ends with
// exit code 1 and one line on standard error when one is missing; then it
// starts the protection programs, connects to the message server and turns
// the main loop on server traffic, on reports and every 0.25 s without
// traffic, until a stop request, a restart or a signal ends it through
// agent_stop.h.
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "clients/dorvagent_nonservice_consumer/agent_log.h"
#include "clients/dorvagent_nonservice_consumer/agent_options.h"
#include "clients/dorvagent_nonservice_consumer/agent_stop.h"
#include "clients/dorvagent_nonservice_consumer/audit/audit_handlers.h"
#include "channels/agent_utils.h"
#include "clients/dorvagent_nonservice_consumer/links/component_links.h"
#include "clients/dorvagent_nonservice_consumer/server/component_reports.h"
#include "clients/dorvagent_nonservice_consumer/desktop_link/desktop_link.h"
#include "clients/dorvagent_nonservice_consumer/server/field_cipher_key.h"
#include "channels/install_argument.h"
#include "clients/dorvagent_nonservice_consumer/lists/list_replacement.h"
#include "clients/dorvagent_nonservice_consumer/lists/list_sync.h"
#include "clients/dorvagent_nonservice_consumer/server/node_identity.h"
#include "clients/dorvagent_nonservice_consumer/patch/patch_services.h"
#include "clients/dorvagent_nonservice_consumer/server/qpx_settings.h"
#include "clients/dorvagent_nonservice_consumer/server/server_handlers.h"
#include "clients/dorvagent_nonservice_consumer/server/server_link.h"
#include "clients/dorvagent_nonservice_consumer/server/server_session.h"
#include "platform/clock.h"
#include "platform/process.h"
#include "platform/stop_signal.h"
#include "support/folder_path.h"
#include "support/program_usage.h"
#include "support/worker_thread.h"

using namespace kelvara;
using namespace kelvara::agent;

namespace {

constexpr std::size_t kInstallArgumentMax = 519;
constexpr std::uint64_t kTurnWaitMicroseconds = 250000;
constexpr plat::DWORD kFirstConnectWaitMs = 5000;
constexpr int kNoAddressWaits = 8;
constexpr plat::DWORD kNoAddressWaitMs = 5000;

// Settings and paths, built once at start-up.
struct AgentConfig {
    std::vector<std::string> args;  // the messaging client's view; -N may be replaced
    std::string installDir;         // g_InstallationPath: "/" separators, trailing "/"
    std::string whitelistPath;      // g_agent_whitelist_path
    std::string whitelistNewPath;   // g_agent_whitelist_path_new
    std::string altWhitelistPath;
    std::string altWhitelistNewPath;
};

void Log(const std::string& text, int level = QPX_LOG_DEBUG) { AgentLog("main", text, level); }

// A start-up failure before the messaging client runs: the log line, a line
// for whoever started the agent (the log's own text unless a plainer one
// naming the folder or file is given), exit 1.
[[noreturn]] void FailStartUp(const std::string& text, const std::string& said = {}) {
    Log(text, QPX_LOG_ERROR);
    std::fprintf(stderr, "ostrel: %s\n", (said.empty() ? text : said).c_str());
    Stop().Exit(kExitStartUpFailure);
}

// No usable MAC address, also when ipconfig cannot be run: the agent does
// not run without one. It waits 40 s for a stop request, then asks the
// service host for a restart.
[[noreturn]] void EndWithoutAddress() {
    const std::string text = "No network address: no usable MAC address was found; waiting 40 s for a stop, then "
                             "asking the service host for a restart.";
    Log(text, QPX_LOG_ERROR);
    std::fprintf(stderr, "ostrel: %s\n", text.c_str());
    for (int i = 0; i < kNoAddressWaits; ++i) {
        plat::Sleep(kNoAddressWaitMs);
        if (Stop().CheckForTermination() == 1) Stop().Exit(kExitDone);
    }
    Stop().StopTheAgent();
}

bool SetGlobalFilePaths(AgentConfig& config) {
    const std::optional<std::string> folder = CurrentFolder();
    if (!folder) {
        Log("Could not locate current directory.", QPX_LOG_ERROR);
        return false;
    }
    const std::string& dir = *folder;
    config.whitelistPath = dir + "agent_whitelist.txt";
    config.whitelistNewPath = dir + "agent_whitelist_new.txt";
    config.altWhitelistPath = dir + "agent_alt_whitelist.orv";
    config.altWhitelistNewPath = dir + "agent_alt_whitelist_new.orv";
    for (const std::string* p : {&config.whitelistPath, &config.whitelistNewPath, &config.altWhitelistPath,
                                 &config.altWhitelistNewPath})
        Log(*p);
    return true;
}

const ProgramUsage& OstrelUsage() {
    static const ProgramUsage usage{
        "ostrel",
        "The agent: links the node to the management server, starts and links the protection programs and serves "
        "the desktop program. The programs it starts inherit its environment: their settings are in their own "
        "usage.",
        "given by -I; it holds \"Orvane_QPX.ini\", \"field_cipher.key\" (root, 0600) and our ipconfig, and the "
        "protection programs. Runs as root, normally started by ostrelsvc.",
        AgentOptions(),
    };
    return usage;
}

bool FileExists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

bool ServerReady() { return Session().nodeId != -1 && Session().connectionCompleted != 0; }

// Everything the agent holds, given back before the process ends: its
// threads (the last started first), the desktop link, the report readers'
// text sent, the protection programs' objects, the in-process mutexes.
void CloseExternalInterfaces(WorkerThreads& threads) {
    threads.StopAll();
    Desktop().CloseAll();
    DeliverReportsAtExit();
    CloseComponentInterfaces();
    CloseAgentInProcessMutexes();
}

// The link sequences pause for seconds at a time (the first link for about
// ten): a stop request is acted on meanwhile, within the service host's
// grace time.
void PauseUnlessStopped(plat::DWORD ms) {
    constexpr plat::DWORD kSliceMs = 100;
    for (plat::DWORD waited = 0; waited < ms; waited += kSliceMs) {
        if (Stop().CheckForTermination() == 1) {
            Log("Terminating method.", QPX_LOG_INFO);
            Stop().Exit(kExitDone);
        }
        plat::Sleep(std::min(kSliceMs, ms - waited));
    }
}

void CloseLinkedComponents() {
    for (Component c : kAllComponents)
        if (LinkState(c).initialized) CloseComponentObjects(c);
}

// Main loop step 2: the protection programs' first link; once it is done
// their reports are no longer held.
void RunFirstLink() {
    RunFirstComponentLink();
    if (!FirstLinkDue()) EndHoldAllMessages();
}

// Main loop step 7: the idle turn. Queued schedules and a pending shutdown
// come first, then the desktop program's commands, then the reports and the
// heartbeat check.
void IdleTurn(ServerLink& link) {
    RunPatchIdleWork(WhiteListReady(), g_ZezizavAzorovBufferCopyEmpty != 0);
    if (Desktop().Linked()) Desktop().PollMailbox();
    ProcessAllMalwareBufferMessages([&] { link.HeartbeatCheck(); });
}

void EventTurn(ServerLink& link) {
    DisableFailedComponents();
    if (link.DispatchEvent() >= 0) return;
    // A lost server is reconnected inside the dispatch; only a link that
    // stayed down is an error.
    if (link.Connected()) return;
    Log("Error handling event.", QPX_LOG_ERROR);
    if (Stop().CheckForTermination() == 1) Stop().Exit(kExitDone);
    CloseLinkedComponents();
    Stop().StopTheAgent();
}

// The wait for server traffic runs 0.25 s from the last idle or event turn;
// a report reader's wake ends it early without starting it again, so a
// steady flow of reports never holds the idle work back.
[[noreturn]] void RunMainLoop(ServerLink& link) {
    std::uint64_t waitStart = plat::GetTickCount64();
    for (;;) {
        RunComponentReattach();
        if (FirstLinkDue()) RunFirstLink();
        if (!Desktop().Linked() && ServerReady()) Desktop().LinkFromMainLoop();
        if (Stop().CheckForTermination() == 1) {
            Log("Terminating method.", QPX_LOG_INFO);
            Stop().Exit(kExitDone);
        }
        const std::uint64_t waited = (plat::GetTickCount64() - waitStart) * 1000;
        const long remaining =
            waited >= kTurnWaitMicroseconds ? 0 : static_cast<long>(kTurnWaitMicroseconds - waited);
        bool reports = false;
        const int rc = link.NextEvent(remaining, ReportWakeFd(), &reports);
        if (rc < 0) {
            Log("ItNextEvent error.", QPX_LOG_ERROR);
            Stop().Exit(kExitDone);
        }
        if (rc > 0) {
            EventTurn(link);
            waitStart = plat::GetTickCount64();
        }
        if (reports) ProcessAllMalwareBufferMessages();
        const bool waitOver = (plat::GetTickCount64() - waitStart) * 1000 >= kTurnWaitMicroseconds;
        if (rc == 0 && (!reports || waitOver)) {
            IdleTurn(link);
            waitStart = plat::GetTickCount64();
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (auto code = HandleUsage(argc, argv, OstrelUsage())) return *code;
    ItInitQPXLog("dorvagent_nonservice", "main", "Orvane_KV_Agent.log", 0);
    g_HoldAllMessages = 1;
    plat::InstallStopSignalHandlers();
    // The links to the protection programs, never destroyed: a program a
    // link started goes on when the agent ends.
    ComponentLinks& links = *new ComponentLinks;
    SetComponentLinks(links);
    // The agent's long-lived threads (report readers, desktop watch); static,
    // since the agent ends through exit().
    static WorkerThreads threads;
    Stop().Configure(kControlFileName, [] { CloseExternalInterfaces(threads); });

    if (!CreateAgentInProcessMutexes()) {
        Log("Exiting Agent. CreateMutex failed: g_MUTEX_AGENT_ClearStringProtected");
        Stop().RestartAgent();
    }
    static plat::SingleInstanceLock instance;
    if (!instance.Acquire("ostrel")) FailStartUp("Another agent is already running.");
    Desktop().CreateActivityMutexes();
    Log("AgentVersion is: [" + std::to_string(kAgentVersion) + "]", QPX_LOG_INFO);

    AgentConfig config;
    config.args.assign(argv, argv + argc);
    std::string dir = install::ParseForInstallArgument(argc, argv, kInstallArgumentMax);
    if (dir.empty())
        FailStartUp("Could not find  installation directory.",
                    "no installation directory: give it with -I <installation directory>.");
    if (::chdir(dir.c_str()) != 0)
        FailStartUp("Could not change to the  installation directory.",
                    "cannot change to the installation directory " + dir + ": " + std::strerror(errno) + ".");
    for (char& c : dir)
        if (c == '\\') c = '/';
    config.installDir = dir;
    if (!SetGlobalFilePaths(config))
        FailStartUp("An error occurred while trying to determine location on file system.");
    SetComponentInstallDirectory(CurrentFolder().value_or(""));

    QpxSettings settings;
    const std::string iniPath = config.installDir + kSettingsFileName;
    if (!settings.Open(iniPath)) FailStartUp("Could not open  " + iniPath, "cannot open the settings file " + iniPath + ".");
    Log("Opened  " + iniPath);
    const KeyFileResult key = ReadFieldCipherKey(config.installDir);
    if (!key.key) FailStartUp(key.error);
    SetFieldCipherKey(*key.key);
    if (std::FILE* response = std::fopen("Orvane_interactive_response", "w"))
        std::fclose(response);
    else
        FailStartUp(CurrentFolder().value_or("") + "Orvane_interactive_response can't be created.");
    settings.CheckBackupIP(config.args);

    if (!Stop().CreateControlFileLock()) {
        Log("Exiting Agent. CreateMutex failed: g_KVControlFile_MUTEX");
        Stop().RestartAgent();
    }
    Stop().RemoveLeftoverControlFile();

    IdentitySources sources;
    sources.ipconfigProgram = config.installDir + "ipconfig";
    const auto identity = ReadNodeIdentity(sources);
    if (!identity) EndWithoutAddress();

    // The protection programs belong to the installation directory; they are
    // started once it is known to be usable.
    StartProtectionProgramsOnInit();

    ServerLink& link = Link();
    if (!link.Initialize(config.args)) {
        Log("Initialization of QMB toolkit failed.", QPX_LOG_ERROR);
        Stop().Exit(kExitDone);
    }
    plat::InstallStopSignalHandlers();  // after the client's own signal set-up
    link.SetIdentity(*identity);
    Log("The connecting IP Address is: [" + identity->ipAddress + "]", QPX_LOG_INFO);
    Log("The connecting MAC Address is: [" + identity->macAddress + "]", QPX_LOG_INFO);

    ServerLinkHooks hooks;
    hooks.checkForTermination = [] { return Stop().CheckForTermination(); };
    hooks.stopTheAgent = [] { Stop().StopTheAgent(); };
    hooks.exitAgent = [](int code) { Stop().Exit(code); };
    hooks.closeComponentLinks = CloseLinkedComponents;
    hooks.patchData = SavePatchFile;
    hooks.whitelistData = SaveZezizavAzorovAgentWhitelistFile;
    link.SetHooks(hooks);

    PatchConfig patch;
    patch.installDir = CurrentFolder().value_or("");
    patch.prompt.stopRequested = [] { return Stop().CheckForTermination() == 1; };
    patch.prompt.onStop = [] { Stop().Exit(kExitDone); };
    SetPatchConfig(patch);
    Dispatcher& d = ServerDispatcher();
    RegisterPatchHandlers(d);
    RegisterCoreHandlers(d, CoreHandlerServices{&settings, CloseLinkedComponents, [] { Stop().RestartAgent(); },
                                                [] { Desktop().LinkOnAccept(); }});
    InitListSync(ListPaths{config.whitelistPath, config.whitelistNewPath, config.altWhitelistPath},
                 ListSyncServices{[](const std::string& text) { Desktop().SendGUIData(text); },
                                  &Desktop().UploadingListMutex(), &Desktop().DownloadingListMutex()});
    RegisterListSyncHandlers(d);
    RegisterAuditHandlers(d, DefaultAuditConfig(config.installDir), AuditServices{[](int code) { Stop().Exit(code); }});
    SetComponentLinkServices(ComponentLinkServices{
        ServerReady,
        [&config] { return FileExists(config.whitelistPath); },
        WhiteListReady,
        [] { return Session().auditRunning != 0; },
        SendServerRequest,
        SendDisabledNotice,
        StartReportReader,
        StopReportReader,
        PauseUnlessStopped,
    });
    SetReportServices(ReportServices{LiveListDiffersFromServer, &threads});
    Desktop().SetServices(DesktopServices{ServerReady, config.whitelistNewPath, config.whitelistPath, 0, &threads});

    if (!link.Connect()) {
        Log("Error sending a connection request to the QMB server.", QPX_LOG_ERROR);
        Log("Try connecting to the QMB server in 25 seconds.");
        plat::Sleep(kFirstConnectWaitMs);
        if (Stop().CheckForTermination() == 1) Stop().Exit(kExitDone);
        Stop().StopTheAgent();
    }
    RunMainLoop(link);
}
