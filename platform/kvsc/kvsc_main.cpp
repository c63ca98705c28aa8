// kvsc: drives the service manager by hand and in tests.
//   kvsc create NAME [--kernel] [--display TEXT] [--start auto|demand|disabled] -- IMAGE [ARG...]
//   kvsc start NAME [PARAM...]
//   kvsc stop NAME
//   kvsc control NAME CODE
//   kvsc query NAME
//   kvsc delete NAME
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/services.h"

using namespace plat;

namespace {

// Hands `code` back so that main can end with it: 2 with the text on stderr for a bad command
// line, 0 with the text on stdout for --help.
int Usage(FILE* to, int code) {
    std::fprintf(to,
                 "usage: kvsc create NAME [--kernel] [--display TEXT] [--start auto|demand|disabled] -- IMAGE [ARG...]\n"
                 "       kvsc start NAME [PARAM...]\n"
                 "       kvsc stop NAME\n"
                 "       kvsc control NAME CODE      (1-5, 128-255)\n"
                 "       kvsc query NAME\n"
                 "       kvsc delete NAME\n"
                 "The database lies under $KELVARA_SYSROOT/var/lib/kelvara/scm; only root may change it.\n");
    return code;
}

// Reads the last error, so it must run straight after the call that failed, before another
// platform call can replace that error. The 1 it returns becomes the exit code, which keeps a
// failed call apart from a bad command line (2).
int Failed(const char* what) {
    std::fprintf(stderr, "kvsc: %s failed: error %u\n", what, static_cast<unsigned>(GetLastError()));
    return 1;
}

const char* StateName(DWORD s) {
    switch (s) {
        case SERVICE_STOPPED: return "STOPPED";
        case SERVICE_START_PENDING: return "START_PENDING";
        case SERVICE_STOP_PENDING: return "STOP_PENDING";
        case SERVICE_RUNNING: return "RUNNING";
        case SERVICE_CONTINUE_PENDING: return "CONTINUE_PENDING";
        case SERVICE_PAUSE_PENDING: return "PAUSE_PENDING";
        case SERVICE_PAUSED: return "PAUSED";
        default: return "UNKNOWN";
    }
}

void Print(const char* name, const SERVICE_STATUS& s, int pid) {
    std::printf("SERVICE_NAME: %s\n", name);
    // The type is printed in hex, the state below in decimal. A type other than
    // SERVICE_KERNEL_DRIVER is labelled WIN32_OWN_PROCESS.
    std::printf("        TYPE               : %x  %s\n", static_cast<unsigned>(s.dwServiceType),
                s.dwServiceType == SERVICE_KERNEL_DRIVER ? "KERNEL_DRIVER" : "WIN32_OWN_PROCESS");
    std::printf("        STATE              : %u  %s\n", static_cast<unsigned>(s.dwCurrentState),
                StateName(s.dwCurrentState));
    std::printf("        WIN32_EXIT_CODE    : %u\n", static_cast<unsigned>(s.dwWin32ExitCode));
    std::printf("        SERVICE_EXIT_CODE  : %u\n", static_cast<unsigned>(s.dwServiceSpecificExitCode));
    std::printf("        WAIT_HINT          : %u\n", static_cast<unsigned>(s.dwWaitHint));
    std::printf("        PID                : %d\n", pid);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return Usage(stderr, 2);
    const std::string cmd = argv[1];
    if (cmd == "--help" || cmd == "-h") return Usage(stdout, 0);
    // Each command needs a NAME, so argv[2] is there for all the code below.
    if (argc < 3) return Usage(stderr, 2);
    const char* name = argv[2];

    // query asks only for the right to connect, so it does not depend on the right to change the
    // database. Any other command word asks for full access.
    SC_HANDLE scm = OpenSCManager(nullptr, nullptr, cmd == "query" ? SC_MANAGER_CONNECT : SC_MANAGER_ALL_ACCESS);
    if (!scm) return Failed("OpenSCManager");

    if (cmd == "create") {
        DWORD type = SERVICE_WIN32_OWN_PROCESS, start = SERVICE_DEMAND_START;
        std::string display = name, image;
        int i = 3;
        // Options end at "--". Without one, i stops at argc, the loop over the image words finds
        // nothing and the empty image leads to the usage text.
        for (; i < argc && std::strcmp(argv[i], "--") != 0; ++i) {
            const std::string a = argv[i];
            if (a == "--kernel") {
                type = SERVICE_KERNEL_DRIVER;
            } else if (a == "--display" && i + 1 < argc) {
                // The word after --display is taken whatever it is, even "--". As the last word,
                // --display has no value and falls through to the usage text.
                display = argv[++i];
            } else if (a == "--start" && i + 1 < argc) {
                const std::string v = argv[++i];
                if (v == "auto") start = SERVICE_AUTO_START;
                else if (v == "demand") start = SERVICE_DEMAND_START;
                else if (v == "disabled") start = SERVICE_DISABLED;
                else return Usage(stderr, 2);
            } else {
                return Usage(stderr, 2);
            }
        }
        // ++i steps over the "--". The words are joined into one command line, and a word with a
        // blank is put in quotes so that it stays one word: /opt/x and "a b" become /opt/x "a b".
        for (++i; i < argc; ++i) {
            const std::string a = argv[i];
            if (!image.empty()) image += ' ';
            image += a.find(' ') != std::string::npos ? "\"" + a + "\"" : a;
        }
        if (image.empty()) return Usage(stderr, 2);
        SC_HANDLE svc = CreateService(scm, name, display.c_str(), SERVICE_ALL_ACCESS, type, start, SERVICE_ERROR_NORMAL,
                                      image.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr);
        if (!svc) return Failed("CreateService");
        CloseServiceHandle(svc);
        std::printf("[SC] CreateService SUCCESS\n");
        return 0;
    }

    // As with the manager, query asks only for what it needs: the right to read the status.
    SC_HANDLE svc = OpenService(scm, name, cmd == "query" ? SERVICE_QUERY_STATUS : SERVICE_ALL_ACCESS);
    if (!svc) return Failed("OpenService");
    SERVICE_STATUS s{};
    int rc = 0;
    if (cmd == "start") {
        // argc is at least 3 here, so the range is valid, and empty when no PARAM follows NAME.
        // The pointers lead into argv, which outlives the call.
        std::vector<const char*> params(argv + 3, argv + argc);
        // The exit code tells only whether the start worked: when the status cannot be read
        // afterwards, nothing is printed and rc stays 0.
        if (!StartService(svc, static_cast<DWORD>(params.size()), params.data())) rc = Failed("StartService");
        else if (QueryServiceStatus(svc, &s)) Print(name, s, ServiceProcessId(svc));
    } else if (cmd == "stop" || cmd == "control") {
        // stop is the control command with a fixed code, so both share one path.
        DWORD code = SERVICE_CONTROL_STOP;
        if (cmd == "control") {
            if (argc < 4) return Usage(stderr, 2);
            code = static_cast<DWORD>(std::strtoul(argv[3], nullptr, 10));
        }
        // ControlService fills in the status itself, so no separate query is needed before
        // printing.
        if (!ControlService(svc, code, &s)) rc = Failed("ControlService");
        else Print(name, s, ServiceProcessId(svc));
    } else if (cmd == "query") {
        if (!QueryServiceStatus(svc, &s)) rc = Failed("QueryServiceStatus");
        else Print(name, s, ServiceProcessId(svc));
    } else if (cmd == "delete") {
        if (!DeleteService(svc)) rc = Failed("DeleteService");
        else std::printf("[SC] DeleteService SUCCESS\n");
    } else {
        // Sets rc instead of returning, so that both handles are still closed below.
        rc = Usage(stderr, 2);
    }
    CloseServiceHandle(svc);
    CloseServiceHandle(scm);
    return rc;
}
