// Plays the agent for the service host tests, driven by files in its
// current directory (the installation directory):
//   "hang"             ignore stop requests
//   "request_restart"  (removed at once) ask the service for a restart, as
//                      the agent does: control 140, then a stop
//   "leave_writer"     (removed at once) leave a child running, as the agent
//                      leaves the protection programs: it writes a line on
//                      the inherited standard error, and another once
//                      "write_now" exists, then ends
// It appends what it sees to "standin.log".
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include "platform/services.h"

namespace {

void Log(const std::string& line) { std::ofstream("standin.log", std::ios::app) << line << "\n"; }

bool Exists(const char* name) { return access(name, F_OK) == 0; }

void Control(plat::DWORD code) {
    plat::SC_HANDLE scm = plat::OpenSCManager(nullptr, nullptr, plat::SC_MANAGER_CONNECT);
    plat::SC_HANDLE svc = scm ? plat::OpenService(scm, "ostrelsvc", plat::SERVICE_ALL_ACCESS) : nullptr;
    plat::SERVICE_STATUS s{};
    const bool ok = svc && plat::ControlService(svc, code, &s);
    Log("sent " + std::to_string(code) + (ok ? " ok" : " failed " + std::to_string(plat::GetLastError())));
    if (svc) plat::CloseServiceHandle(svc);
    if (scm) plat::CloseServiceHandle(scm);
}

}  // namespace

int main(int argc, char** argv) {
    std::string line = "start " + std::to_string(getpid());
    for (int i = 1; i < argc; ++i) line += " [" + std::string(argv[i]) + "]";
    char cwd[4096] = "";
    (void)!getcwd(cwd, sizeof cwd);
    Log(line + " cwd " + cwd);
    // Like the agent: a stop left from before this start is not for us.
    if (Exists("ostrelsvc_ctrl")) {
        unlink("ostrelsvc_ctrl");
        Log("removed leftover");
    }
    if (Exists("leave_writer")) {
        unlink("leave_writer");
        const pid_t writer = fork();
        if (writer == 0) {
            std::fprintf(stderr, "early line %s\n", std::string(200, '.').c_str());
            std::fflush(stderr);
            while (!Exists("write_now")) std::this_thread::sleep_for(std::chrono::milliseconds(50));
            std::fprintf(stderr, "late line\n");
            std::fflush(stderr);
            _exit(0);
        }
        Log("writer " + std::to_string(writer));
    }
    bool restarting = false;
    if (Exists("request_restart")) {
        unlink("request_restart");
        restarting = true;
        Control(140);
    }
    for (;;) {
        std::ifstream in("ostrelsvc_ctrl");
        std::string word;
        if (in >> word) {
            in.close();
            Log("ctrl " + word);
            unlink("ostrelsvc_ctrl");
            if (restarting) {
                restarting = false;
                Control(plat::SERVICE_CONTROL_STOP);
                return 0;
            }
            if (!Exists("hang")) return 0;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}
