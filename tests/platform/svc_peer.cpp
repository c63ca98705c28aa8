// A service for the service manager tests.
//   svc_peer service LOG   own-process service: logs its start parameters and
//                          each control; stops on stop/shutdown, or at once
//                          when its last start parameter is --stop-self
//   svc_peer driver LOG    kernel-driver style: says it is ready, runs until SIGTERM
//   svc_peer early         ends before it is ready
//   svc_peer plain         not started by the manager: prints the dispatcher's error
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include <unistd.h>

#include "platform/services.h"

using namespace plat;

namespace {

std::string g_log;
SERVICE_STATUS_HANDLE g_handle = nullptr;
SERVICE_STATUS g_status{};
volatile sig_atomic_t g_term = 0;

void Log(const std::string& line) {
    std::ofstream(g_log, std::ios::app) << line << "\n";
}

void Handler(DWORD control) {
    Log("control " + std::to_string(control));
    if (control == SERVICE_CONTROL_STOP || control == SERVICE_CONTROL_SHUTDOWN) {
        g_status.dwCurrentState = SERVICE_STOPPED;
        SetServiceStatus(g_handle, &g_status);
    }
}

void ServiceMain(DWORD argc, char** argv) {
    std::string args;
    for (DWORD i = 0; i < argc; ++i) args += std::string(i ? " " : "") + "[" + argv[i] + "]";
    g_handle = RegisterServiceCtrlHandler(argv[0], Handler);
    g_status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    g_status.dwCurrentState = SERVICE_RUNNING;
    g_status.dwControlsAccepted = SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN;
    SetServiceStatus(g_handle, &g_status);
    char cwd[4096] = "";
    (void)!getcwd(cwd, sizeof cwd);
    Log("main " + args + " cwd " + cwd);
    // Ends by itself, from the service's own thread, without a control.
    if (argc > 1 && std::strcmp(argv[argc - 1], "--stop-self") == 0) {
        g_status.dwCurrentState = SERVICE_STOPPED;
        SetServiceStatus(g_handle, &g_status);
    }
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    g_log = argc > 2 ? argv[2] : "/dev/null";
    if (mode == "service") {
        static const SERVICE_TABLE_ENTRY table[] = {{"peersvc", ServiceMain}, {nullptr, nullptr}};
        if (!StartServiceCtrlDispatcher(table)) return 3;
        Log("dispatcher returned");
        return 0;
    }
    if (mode == "driver") {
        std::signal(SIGTERM, [](int) { g_term = 1; });
        NotifyServiceReady();
        while (!g_term) pause();
        return 0;
    }
    if (mode == "early") return 7;
    if (mode == "plain") {
        static const SERVICE_TABLE_ENTRY table[] = {{"peersvc", ServiceMain}, {nullptr, nullptr}};
        const BOOL ok = StartServiceCtrlDispatcher(table);
        std::printf("%d %u\n", ok, static_cast<unsigned>(GetLastError()));
        return 0;
    }
    return 2;
}
