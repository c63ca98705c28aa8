// kvsc: drives the service manager by hand and in tests (commands: kUsage).
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <variant>
#include <vector>

#include "platform/error_text.h"
#include "platform/services.h"
#include "support/program_usage.h"

using namespace plat;

namespace {

const kelvara::ProgramUsage kUsage{
    "kvsc",
    "Drives the service manager; its database lies under $KELVARA_SYSROOT/var/lib/kelvara/scm and only root may "
    "change it. COMMAND NAME is one of:\n"
    "  create NAME [--kernel] [--display TEXT] [--start auto|demand|disabled] -- IMAGE [ARG...]\n"
    "  start NAME [PARAM...]\n"
    "  stop NAME\n"
    "  control NAME CODE      (1-5, 128-255)\n"
    "  query NAME\n"
    "  delete NAME",
    "none; services start in $KELVARA_SYSROOT/var/lib/kelvara/system",
    {},
    {"COMMAND", "NAME"}};

// One call, checked whole before the manager is opened.
struct Call {
    std::string cmd;
    // Points into argv, which lives until main returns, so nothing has to own it.
    const char* name = nullptr;
    // The defaults here and below describe an own-process service started on demand; only create's
    // options change them.
    DWORD type = SERVICE_WIN32_OWN_PROCESS;
    DWORD start = SERVICE_DEMAND_START;
    std::string display;
    // The whole command line, program and arguments joined by spaces, as CreateService takes it.
    std::string image;
    // Preset to stop, so that "stop" and "control" can share one branch in main; only "control"
    // overwrites it.
    DWORD code = SERVICE_CONTROL_STOP;
    std::vector<const char*> params;
};

// The call, or the exit code of --help or of a refusal.
std::variant<Call, int> ParseCall(int argc, char** argv) {
    // The refusal's exit code becomes the int alternative of the variant, so each check can leave
    // with a plain return.
    auto refuse = [](const std::string& why) { return kelvara::RefuseArguments(kUsage, why); };
    // Help is recognised only as the first argument. After "start NAME" the same word is a
    // parameter for the service.
    if (argc >= 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        std::fputs(kelvara::UsageText(kUsage).c_str(), stdout);
        return 0;
    }
    if (argc < 2) return refuse("missing COMMAND");
    Call c;
    c.cmd = argv[1];
    const bool known = c.cmd == "create" || c.cmd == "start" || c.cmd == "stop" || c.cmd == "control" ||
                       c.cmd == "query" || c.cmd == "delete";
    if (!known) return refuse("unknown command '" + c.cmd + "'");
    if (argc < 3) return refuse("missing NAME");
    c.name = argv[2];
    // The display name is the service name unless --display replaces it below.
    c.display = c.name;
    int i = 3;
    if (c.cmd == "create") {
        // Options end at the first "--" that is not itself an option's value: "--display --" sets
        // the display name to "--" and the scan goes on.
        for (; i < argc && std::strcmp(argv[i], "--") != 0; ++i) {
            const std::string a = argv[i];
            if (a == "--kernel") {
                c.type = SERVICE_KERNEL_DRIVER;
            } else if ((a == "--display" || a == "--start") && i + 1 >= argc) {
                // This check comes before the branches that read argv[++i], so they have a value
                // to read.
                return refuse("missing value after '" + a + "'");
            } else if (a == "--display") {
                c.display = argv[++i];
            } else if (a == "--start") {
                const std::string v = argv[++i];
                if (v == "auto") c.start = SERVICE_AUTO_START;
                else if (v == "demand") c.start = SERVICE_DEMAND_START;
                else if (v == "disabled") c.start = SERVICE_DISABLED;
                else return refuse("unknown start type '" + v + "'");
            } else {
                return refuse("unknown argument '" + a + "'");
            }
        }
        // The first ++i steps over "--". Without a "--" the scan stopped at argc, so this loop
        // does not run and the empty image is refused below.
        for (++i; i < argc; ++i) {
            const std::string a = argv[i];
            if (!c.image.empty()) c.image += ' ';
            // An argument with a space is wrapped in quotes so that it can be told from two
            // arguments: "/opt/my app" and -v become "/opt/my app" -v, with the quotes kept in the
            // string.
            c.image += a.find(' ') != std::string::npos ? "\"" + a + "\"" : a;
        }
        if (c.image.empty()) return refuse("missing IMAGE after '--'");
        // The manager starts services in its own folder: a relative image
        // could never be found.
        if (c.image[0] != '/' && c.image.rfind("\"/", 0) != 0)
            return refuse("IMAGE is not an absolute path: '" + c.image + "'");
        return c;
    }
    if (c.cmd == "start") {
        // Everything after NAME goes to the service unexamined, even words that look like options.
        // With no parameters the range is empty.
        c.params.assign(argv + 3, argv + argc);
        return c;
    }
    if (c.cmd == "control") {
        if (argc < 4) return refuse("missing CODE");
        char* end = nullptr;
        // strtoul reports overflow through errno and does not clear it on success, so an old value
        // would look like a failure.
        errno = 0;
        const unsigned long code = std::strtoul(argv[3], &end, 10);
        // strtoul by itself accepts leading blanks and signs, so the first character must be a
        // digit: this refuses "-1", "+5" and the empty string. The test of *end refuses "12x".
        if (argv[3][0] < '0' || argv[3][0] > '9' || *end != '\0' || errno != 0 || code > 0xFFFFFFFFul)
            return refuse("CODE is not a number: '" + std::string(argv[3]) + "'");
        // Both ranges include their ends: 5 and 128 pass, while 0, 6, 127 and 256 are refused.
        if (!(code >= 1 && code <= 5) && !(code >= 128 && code <= 255))
            return refuse("CODE out of range (1-5, 128-255): '" + std::string(argv[3]) + "'");
        c.code = static_cast<DWORD>(code);
        // Marks CODE as used, so the check for leftovers starts behind it.
        i = 4;
    }
    // For stop, query and delete i is still 3, so anything after NAME is refused here.
    if (i < argc) return refuse("unknown argument '" + std::string(argv[i]) + "'");
    return c;
}

// Must directly follow the failed call, because a later call may change the last error. The
// returned 1 serves as the exit code.
int Failed(const char* what) {
    std::fprintf(stderr, "kvsc: %s failed: %s\n", what, ErrorText(GetLastError()).c_str());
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

// The type is printed in hexadecimal, the state and the codes in decimal. A type other than
// SERVICE_KERNEL_DRIVER gets the own-process label; create passes one of these two.
void Print(const char* name, const SERVICE_STATUS& s, int pid) {
    std::printf("SERVICE_NAME: %s\n", name);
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
    const std::variant<Call, int> parsed = ParseCall(argc, argv);
    if (const int* code = std::get_if<int>(&parsed)) return *code;
    // A reference into parsed, which therefore has to stay alive for the rest of main.
    const Call& c = std::get<Call>(parsed);
    const bool query = c.cmd == "query";

    // A query asks only for the right to connect here, and below only for the right to read the
    // status; the other commands ask for full access.
    SC_HANDLE scm = OpenSCManager(nullptr, nullptr, query ? SC_MANAGER_CONNECT : SC_MANAGER_ALL_ACCESS);
    if (!scm) return Failed("OpenSCManager");

    // Handled before OpenService, since the service to be created does not exist yet.
    if (c.cmd == "create") {
        SC_HANDLE svc = CreateService(scm, c.name, c.display.c_str(), SERVICE_ALL_ACCESS, c.type, c.start,
                                      SERVICE_ERROR_NORMAL, c.image.c_str(), nullptr, nullptr, nullptr, nullptr,
                                      nullptr);
        if (!svc) return Failed("CreateService");
        CloseServiceHandle(svc);
        std::printf("[SC] CreateService SUCCESS\n");
        return 0;
    }

    SC_HANDLE svc = OpenService(scm, c.name, query ? SERVICE_QUERY_STATUS : SERVICE_ALL_ACCESS);
    if (!svc) return Failed("OpenService");
    SERVICE_STATUS s{};
    int rc = 0;
    if (c.cmd == "start") {
        // StartService takes a pointer to non-const elements, which the const Call cannot give, so
        // the list is copied. The strings still lie in argv. If the status query after a
        // successful start fails, nothing is printed and the exit code stays 0.
        std::vector<const char*> params = c.params;
        if (!StartService(svc, static_cast<DWORD>(params.size()), params.data())) rc = Failed("StartService");
        else if (QueryServiceStatus(svc, &s)) Print(c.name, s, ServiceProcessId(svc));
    } else if (c.cmd == "stop" || c.cmd == "control") {
        // ControlService fills s itself, so no separate status query is needed before printing.
        if (!ControlService(svc, c.code, &s)) rc = Failed("ControlService");
        else Print(c.name, s, ServiceProcessId(svc));
    } else if (query) {
        if (!QueryServiceStatus(svc, &s)) rc = Failed("QueryServiceStatus");
        else Print(c.name, s, ServiceProcessId(svc));
    } else {
        // Only "delete" reaches this branch, because ParseCall lets no other command through.
        if (!DeleteService(svc)) rc = Failed("DeleteService");
        else std::printf("[SC] DeleteService SUCCESS\n");
    }
    // Closed only now because ServiceProcessId above still needs the service handle.
    CloseServiceHandle(svc);
    CloseServiceHandle(scm);
    return rc;
}
