// Runs the agent's server link and report pieces the way the agent's main
// loop does, for the tests against the stand-in management server:
//
//   agent_link_peer -I DIR [--net-dir D] [--dmi-dir D] [--block-dir D]
//                   [--list-ready 0|1] [--quick-patch] [--list-sync] [--stop-at-step N]
//                   [--pause-at-step N]
//                   [messaging client switches ...]
//
// --quick-patch shortens the deployment's pauses and the user prompt's turns
// (a turn of 2 x 100 ms, at most 3 prompts) and the transfer stall time (3 s).
// --list-sync keeps the list in step with the server: the main loop waits for
// the list to be settled before it links the protection programs, and the
// desktop program is played through two files in DIR: each line of
// "desktop.cmd" (DOWNLOAD_WHITELIST, UPLOAD_WHITELIST, MERGE_WHITELIST) is
// run once by the desktop link, and every text the list sync sends to the
// desktop program is appended to "desktop.events". --stop-at-step N halts the list replacement after step N
// (writing "replacement.step") until the process is killed; --pause-at-step N
// halts it there only until the test creates "replacement.go".
//
// It works in DIR (the installation directory), writes its product log
// "Orvane_KV_Agent.log" there, and ends on SIGTERM (exit 0), when the
// restart path is taken (exit 3), or on a start-up failure (exit 1).
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "clients/dorvagent_nonservice_consumer/audit/audit_handlers.h"
#include "clients/dorvagent_nonservice_consumer/links/component_commands.h"
#include "clients/dorvagent_nonservice_consumer/links/component_links.h"
#include "clients/dorvagent_nonservice_consumer/server/component_reports.h"
#include "clients/dorvagent_nonservice_consumer/desktop_link/desktop_link.h"
#include "clients/dorvagent_nonservice_consumer/server/field_cipher_key.h"
#include "clients/dorvagent_nonservice_consumer/lists/list_replacement.h"
#include "clients/dorvagent_nonservice_consumer/lists/list_sync.h"
#include "clients/dorvagent_nonservice_consumer/server/node_identity.h"
#include "clients/dorvagent_nonservice_consumer/patch/patch_services.h"
#include "clients/dorvagent_nonservice_consumer/server/qpx_settings.h"
#include "clients/dorvagent_nonservice_consumer/server/server_handlers.h"
#include "clients/dorvagent_nonservice_consumer/server/server_link.h"
#include "clients/dorvagent_nonservice_consumer/server/server_session.h"
#include "platform/clock.h"
#include "platform/stop_signal.h"
#include "support/ItQPX_Logging.h"

using namespace kelvara;
using namespace kelvara::agent;

namespace {

constexpr int kExitRestart = 3;

void Say(const std::string& text) {
    ItUpdateQPXLog("agent_link_peer", "main", text.c_str(), QPX_LOG_INFO);
    std::fprintf(stderr, "agent_link_peer: %s\n", text.c_str());
}

[[noreturn]] void End(int code) {
    for (Component c : kAllComponents) StopReportReader(c);
    CloseComponentInterfaces();
    Say("exit " + std::to_string(code));
    ItTurnOffQPXLog();
    std::_Exit(code);
}

void AppendLine(const std::string& path, const std::string& line) {
    std::ofstream(path, std::ios::app) << line << "\n";
}

// The desktop program's list commands, from "desktop.cmd".
void RunDesktopCommands(const std::string& dir) {
    const std::string path = dir + "/desktop.cmd";
    const std::string taken = path + ".taken";
    if (std::rename(path.c_str(), taken.c_str()) != 0) return;
    std::ifstream in(taken);
    for (std::string line; std::getline(in, line);) Desktop().ProcessGUIData(line + "|");
    in.close();
    std::remove(taken.c_str());
}

}  // namespace

int main(int argc, char** argv) {
    std::string dir;
    IdentitySources sources;
    bool listReady = true;
    bool quickPatch = false;
    bool listSync = false;
    int stopAtStep = 0;
    bool pauseOnly = false;
    std::vector<std::string> args{argc > 0 ? argv[0] : "agent_link_peer"};
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const bool hasValue = i + 1 < argc;
        if (a == "-I" && hasValue) dir = argv[++i];
        else if (a == "--net-dir" && hasValue) sources.netDir = argv[++i];
        else if (a == "--dmi-dir" && hasValue) sources.dmiDir = argv[++i];
        else if (a == "--block-dir" && hasValue) sources.blockDir = argv[++i];
        else if (a == "--list-ready" && hasValue) listReady = std::string(argv[++i]) == "1";
        else if (a == "--quick-patch") quickPatch = true;
        else if (a == "--list-sync") listSync = true;
        else if (a == "--stop-at-step" && hasValue) stopAtStep = std::atoi(argv[++i]);
        else if (a == "--pause-at-step" && hasValue) stopAtStep = std::atoi(argv[++i]), pauseOnly = true;
        else args.push_back(a);
    }
    if (dir.empty() || chdir(dir.c_str()) != 0) {
        std::fprintf(stderr, "Could not find  installation directory.\n");
        return 1;
    }
    ItInitQPXLog("dorvagent_nonservice", "main", "Orvane_KV_Agent.log", 1);
    plat::InstallStopSignalHandlers();
    g_HoldAllMessages = 1;

    KeyFileResult key = ReadFieldCipherKey(dir);
    if (!key.key) {
        Say(key.error);
        return 1;
    }
    SetFieldCipherKey(*key.key);
    QpxSettings settings;
    if (!settings.Open(dir + "/" + kSettingsFileName)) {
        Say("Could not open  " + dir + "/" + kSettingsFileName);
        return 1;
    }
    settings.CheckBackupIP(args);

    ServerLink& link = Link();
    if (!link.Initialize(args)) return 0;
    const auto identity = ReadNodeIdentity(sources);
    if (!identity) {
        Say("No usable MAC address.");
        return 1;
    }
    link.SetIdentity(*identity);

    ServerLinkTimings lt;
    lt.reconnectWaits = 1;
    lt.reconnectWaitMs = 200;
    lt.reconnectRetryMs = 500;
    link.SetTimings(lt);
    auto restart = [] {
        Say("restart requested");
        End(kExitRestart);
    };
    auto closeLinks = [] {
        for (Component c : kAllComponents)
            if (LinkState(c).initialized) CloseComponentObjects(c);
    };
    ServerLinkHooks hooks;
    hooks.checkForTermination = [] { return plat::StopRequested() ? 1 : 0; };
    hooks.stopTheAgent = restart;
    hooks.exitAgent = [](int code) { End(code); };
    hooks.closeComponentLinks = closeLinks;
    hooks.patchData = SavePatchFile;
    hooks.whitelistData = SaveZezizavAzorovAgentWhitelistFile;
    link.SetHooks(hooks);
    SetStatusDelayMs(0);

    PatchConfig patch;
    patch.installDir = dir;
    patch.prompt.stopRequested = [] { return plat::StopRequested(); };
    patch.prompt.onStop = [] { End(0); };
    if (quickPatch) {
        patch.timings = PatchTimings{0, 10, 10, 10, 0, 3000};
        patch.prompt.secondMs = 100;
        patch.prompt.waitsPerTurn = 2;
        patch.prompt.firstInterval = 2;
        patch.prompt.firstPrompts = 2;
        patch.prompt.laterInterval = 3;
        patch.prompt.maxPrompts = 3;
    }
    SetPatchConfig(patch);

    Dispatcher& d = ServerDispatcher();
    RegisterPatchHandlers(d);
    RegisterCoreHandlers(d, CoreHandlerServices{&settings, closeLinks, restart, {}});
    RegisterAuditHandlers(d, DefaultAuditConfig(dir), AuditServices{[](int code) { End(code); }});

    // The sentry links only while the agent's control-file lock exists.
    static ChannelMutex controlFileLock;
    if (listSync) controlFileLock.Create(names::kControlFileLock);
    // The desktop link runs the desktop program's commands; what the list
    // sync tells the desktop program goes to a file.
    const ListPaths listPaths = ListPaths::InDirectory(dir);
    Desktop().CreateActivityMutexes();
    Desktop().SetServices(DesktopServices{[] { return true; }, listPaths.staging, listPaths.live, 0});
    const std::string desktopEvents = dir + "/desktop.events";
    InitListSync(listPaths,
                 ListSyncServices{[desktopEvents](const std::string& text) { AppendLine(desktopEvents, text); },
                                  &Desktop().UploadingListMutex(), &Desktop().DownloadingListMutex()});
    RegisterListSyncHandlers(d);
    SetReplacementTimings(ReplacementTimings{5000, 200});
    if (stopAtStep > 0) {
        SetReplacementObserver([dir, stopAtStep, pauseOnly](ReplacementStep step) {
            if (static_cast<int>(step) != stopAtStep) return;
            AppendLine(dir + "/replacement.step", std::to_string(stopAtStep));
            while (!pauseOnly || ::access((dir + "/replacement.go").c_str(), F_OK) != 0) plat::Sleep(pauseOnly ? 20 : 1000);
        });
    }

    ComponentTimings ct;
    ct.startPauseMs = 1000;
    ct.startUpSpacingMs = 10;
    ct.handshakePauseMs = 50;
    ct.readerThreadPauseMs = 10;
    ct.requestPauseMs = 10;
    ct.unlinkPauseMs = 10;
    ct.commandSlotWaitMs = 5000;
    ct.pidReaderWaitMs = 5000;
    SetComponentTimings(ct);
    SetComponentLinkServices(ComponentLinkServices{
        [] { return Session().nodeId != -1 && Session().connectionCompleted != 0; },
        [listSync] { return listSync && AgentWhiteListExists() == 1; },
        [listReady, listSync] { return listSync ? g_WhiteListReady != 0 : listReady; },
        [] { return Session().auditRunning != 0; },
        SendServerRequest,
        SendDisabledNotice,
        StartReportReader,
        StopReportReader,
        {},  // plain pauses
    });

    if (!link.Connect()) End(0);
    Say("connect sent");
    while (!plat::StopRequested()) {
        if (listSync) RunDesktopCommands(dir);
        RunComponentReattach();
        if (FirstLinkDue()) {
            RunFirstComponentLink();
            if (!FirstLinkDue()) EndHoldAllMessages();
        }
        const int rc = link.NextEvent(250000);
        if (rc < 0) {
            Say("ItNextEvent error.");
            End(0);
        }
        if (rc == 0) {
            RunPatchIdleWork(listReady, g_ZezizavAzorovBufferCopyEmpty != 0);
            ProcessAllMalwareBufferMessages([&] { link.HeartbeatCheck(); });
            continue;
        }
        DisableFailedComponents();
        // A lost server is reconnected inside the dispatch; only a link that
        // stayed down ends the run.
        if (link.DispatchEvent() < 0 && !link.Connected()) {
            Say("Error handling event.");
            End(0);
        }
    }
    End(0);
}
