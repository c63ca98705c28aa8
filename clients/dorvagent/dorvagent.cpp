// ostrelsvc: runs the agent as a service. Builds the agent's command line
// from the start parameters or the registered one, starts the agent in the
// installation directory (its standard error into the host's error capture
// file), passes stop and shutdown on through the control
// file, gives a stopped agent 7 s to leave, and starts the service again
// after the agent asked for a restart (control 140).
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "clients/dorvagent/service_host.h"
#include "clients/dorvagent_nonservice_consumer/agent_options.h"
#include "channels/install_argument.h"
#include "platform/clock.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/services.h"
#include "support/ItQPX_Logging.h"
#include "support/program_usage.h"

using namespace kelvara::svchost;

namespace {

constexpr plat::DWORD SERVICE_CONTROL_RESTART = 140;
constexpr plat::DWORD kStopGraceMs = 7000;

plat::SERVICE_STATUS MyServiceStatus{};
plat::SERVICE_STATUS_HANDLE MyServiceStatusHandle = nullptr;
plat::ChildProcess g_agent;  // the agent, killed through its pidfd
bool g_agentStarted = false;
int g_terminatedFromShutdown = 0;
plat::SC_HANDLE g_HandleSCManager = nullptr;
plat::SC_HANDLE g_HandleService = nullptr;
std::mutex g_installLock;  // a stop may come while the start is still under way
std::string g_installDir;

void Log(const char* function, const std::string& text, int level = QPX_LOG_DEBUG) {
    ItUpdateQPXLog("dorvagent", function, text.c_str(), level);
}

std::string InstallDir() {
    std::lock_guard<std::mutex> guard(g_installLock);
    return g_installDir;
}

void Report(const char* function, const char* failureText) {
    if (!plat::SetServiceStatus(MyServiceStatusHandle, &MyServiceStatus))
        Log(function, failureText + std::to_string(plat::GetLastError()), QPX_LOG_ERROR);
}

bool WriteLetter(char letter, const char* what) {
    const std::string dir = InstallDir();
    if (!WriteControlFile(dir, letter)) {
        Log("MyServiceCtrlHandler", std::string(kControlFileName) + " can't be opened for writing.", QPX_LOG_ERROR);
        return false;
    }
    Log("MyServiceCtrlHandler", std::string(kControlFileName) + " opened for writing " + what);
    return true;
}

void MyServiceCtrlHandler(plat::DWORD control) {
    Log("MyServiceCtrlHandler", "control " + std::to_string(control));
    switch (control) {
        case plat::SERVICE_CONTROL_STOP:
        case plat::SERVICE_CONTROL_SHUTDOWN: {
            const bool shutdown = control == plat::SERVICE_CONTROL_SHUTDOWN;
            MyServiceStatus.dwWin32ExitCode = 0;
            MyServiceStatus.dwCurrentState = plat::SERVICE_STOPPED;
            MyServiceStatus.dwCheckPoint = 0;
            MyServiceStatus.dwWaitHint = 0;
            if (!plat::SetServiceStatus(MyServiceStatusHandle, &MyServiceStatus)) {
                Log("MyServiceCtrlHandler", "[MY_SERVICE] SetServiceStatus error = " +
                    std::to_string(plat::GetLastError()), QPX_LOG_ERROR);
            } else if (WriteLetter(shutdown ? 't' : 's', shutdown ? "shutdown" : "stop") && shutdown) {
                g_terminatedFromShutdown = 1;
            }
            Log("MyServiceCtrlHandler", "[MY_SERVICE] Leaving MyService ");
            if (!shutdown) plat::Sleep(kStopGraceMs);
            return;
        }
        case plat::SERVICE_CONTROL_INTERROGATE:
            Report("MyServiceCtrlHandler", " [MY_SERVICE] SetServiceStatus error ");
            return;
        case SERVICE_CONTROL_RESTART:
            MyServiceStatus.dwCurrentState = plat::SERVICE_RUNNING;
            WriteLetter('s', "stop");
            g_HandleSCManager = plat::OpenSCManager(nullptr, nullptr, plat::GENERIC_READ | plat::GENERIC_WRITE);
            if (g_HandleSCManager) {
                Log("MyServiceCtrlHandler", "OpenSCManager successful");
                g_HandleService = plat::OpenService(g_HandleSCManager, kServiceName, plat::GENERIC_EXECUTE);
                Log("MyServiceCtrlHandler", g_HandleService ? std::string("OpenService successful")
                                                            : "OpenService error = " + std::to_string(plat::GetLastError()));
            } else {
                Log("MyServiceCtrlHandler", "OpenSCManager error = " + std::to_string(plat::GetLastError()));
            }
            Log("MyServiceCtrlHandler", "[MY_SERVICE] Leaving MyService ");
            Report("MyServiceCtrlHandler", " [MY_SERVICE] SetServiceStatus error ");
            return;
        default:
            Log("MyServiceCtrlHandler", "[MY_SERVICE] Unrecognized opcode " + std::to_string(control), QPX_LOG_ERROR);
            Report("MyServiceCtrlHandler", " [MY_SERVICE] SetServiceStatus error ");
            return;
    }
}

// The registered command line of the service.
bool readRegistryInfo(plat::HKEY root, const std::string& subKey, const char* valueName, std::string* value) {
    plat::HKEY key = nullptr;
    if (plat::RegOpenKeyEx(root, subKey.c_str(), 0, plat::KEY_QUERY_VALUE, &key) != plat::ERROR_SUCCESS) return false;
    char data[kRegisteredChars + 1] = {};
    plat::DWORD size = sizeof data, type = 0;
    const plat::LONG r =
        plat::RegQueryValueEx(key, valueName, nullptr, &type, reinterpret_cast<plat::BYTE*>(data), &size);
    plat::RegCloseKey(key);
    if (r != plat::ERROR_SUCCESS) return false;
    *value = std::string(data, strnlen(data, sizeof data));
    return true;
}

[[noreturn]] void EndStart(int code) {
    std::fflush(stdout);
    std::fflush(stderr);
    ItTurnOffQPXLog();
    std::_Exit(code);
}

void MyServiceStart(plat::DWORD argc, char** argv) {
    MyServiceStatus = {};
    MyServiceStatus.dwServiceType = plat::SERVICE_WIN32;
    MyServiceStatus.dwCurrentState = plat::SERVICE_START_PENDING;
    MyServiceStatus.dwControlsAccepted = plat::SERVICE_ACCEPT_STOP | plat::SERVICE_ACCEPT_SHUTDOWN;
    MyServiceStatusHandle = plat::RegisterServiceCtrlHandler(kServiceName, MyServiceCtrlHandler);
    if (!MyServiceStatusHandle) {
        Log("MyServiceStart", " [MY_SERVICE] RegisterServiceCtrlHandler failed " + std::to_string(plat::GetLastError()),
            QPX_LOG_ERROR);
        return;
    }

    std::optional<ArgumentTable> table;
    TableSource source = TableSource::StartParameters;
    if (argc != 1) {
        table = TableFromStartParameters(static_cast<int>(argc), argv);
        if (!table) Log("MyServiceStart", "A start parameter is longer than 254 characters; refused.", QPX_LOG_ERROR);
    } else {
        source = TableSource::RegisteredCommandLine;
        std::string line;
        if (!readRegistryInfo(plat::HKEY_LOCAL_MACHINE,
                              std::string("SYSTEM\\CurrentControlSet\\Services\\") + kServiceName, "ImagePath", &line)) {
            Log("MyServiceStart", "Reading registry failed.", QPX_LOG_ERROR);
        } else {
            table = TableFromRegisteredCommandLine(line);
            if (!table) Log("MyServiceStart", "The registered command line does not fit the argument table; refused.",
                            QPX_LOG_ERROR);
        }
    }
    if (!table || table->count() <= 1) {
        Log("MyServiceStart", "dorvagent started with no arguments!  terminating...", QPX_LOG_ERROR);
        EndStart(0);
    }

    MyServiceStatus.dwCurrentState = plat::SERVICE_RUNNING;
    Report("MyServiceStart", " [MY_SERVICE] SetServiceStatus error ");

    std::vector<const char*> slots;
    for (const auto& s : table->slots) slots.push_back(s.c_str());
    std::string dir = kelvara::install::ParseForInstallArgument(static_cast<int>(slots.size()), slots.data(), 519);
    if (dir.empty()) {
        Log("MyServiceStart", "Could not find  installation directory.", QPX_LOG_ERROR);
        EndStart(1);
    }
    std::replace(dir.begin(), dir.end(), '\\', '/');
    if (dir.front() != '/' || chdir(dir.c_str()) != 0) {
        Log("MyServiceStart", "Could not change to the  installation directory.", QPX_LOG_ERROR);
        EndStart(1);
    }
    {
        std::lock_guard<std::mutex> guard(g_installLock);
        g_installDir = dir;
    }

    const std::string commandLine = AgentCommandLine(*table, source);
    Log("MyServiceStart", "command line: " + commandLine);
    // The agent inherits nothing of ours but the error capture file: what it
    // says on standard error at start-up (a registry host that cannot be
    // reached, a missing key) is where an administrator looks.
    const int nul = open("/dev/null", O_RDWR | O_CLOEXEC);
    plat::SpawnOptions options;
    options.workingDirectory = dir;
    options.stdinFd = options.stdoutFd = nul;
    options.stderrFd = STDERR_FILENO;
    g_agent = plat::Spawn(AgentArgv(dir, commandLine), options);
    if (nul >= 0) close(nul);
    if (!g_agent.valid()) {
        Log("MyServiceStart", std::string(kAgentProgram) + " failed to start.", QPX_LOG_ERROR);
        EndStart(1);
    }
    g_agentStarted = true;
    Log("MyServiceStart", std::string(kAgentProgram) + " successfully started. pid " + std::to_string(g_agent.pid()));
}

const kelvara::ProgramUsage& HostUsage() {
    static const kelvara::ProgramUsage usage{
        "ostrelsvc",
        "The agent's service host: runs as the service \"ostrelsvc\" (kvsc start ostrelsvc) and starts the agent "
        "\"ostrel\" with the start parameters or, without them, the registered command line.",
        "given by -I in that command line; the host writes its log and captured output into the service's system "
        "folder, where the service manager starts it.",
        kelvara::agent::AgentOptions()};
    return usage;
}

// Standard output and error go to the capture files of the system folder,
// made anew at each start. Appended to: the protection programs the agent
// starts inherit the error file and outlive this host, so their lines after
// a restart land at the end of the new file, never past a hole.
void ReopenCaptureFiles() {
    constexpr int kFlags = O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_NOFOLLOW | O_CLOEXEC;
    const int out = open("orvane_logfile.txt", kFlags, 0600);
    const int err = open("orvane_logfile_err.txt", kFlags, 0600);
    if (out >= 0) dup2(out, STDOUT_FILENO);
    if (err >= 0) dup2(err, STDERR_FILENO);
    if (out >= 0) close(out);
    if (err >= 0) close(err);
}

}  // namespace

int main(int argc, char** argv) {
    // The service manager starts it with its registered command line, the
    // agent's options; it reads them again from the registry.
    if (auto code = kelvara::HandleUsage(argc, argv, HostUsage())) return *code;

    // The log and the capture files lie in the system folder, where the
    // service manager starts it; started by hand elsewhere it still writes
    // them there (or nowhere), never where it happens to be started.
    const int console = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
    if (::chdir(plat::ServiceSystemFolder().c_str()) == 0) {
        ItInitQPXLog("dorvagent", "main", "Orvane_Service_KV_Agent.log", 0);
        ReopenCaptureFiles();
    }

    static const plat::SERVICE_TABLE_ENTRY table[] = {{kServiceName, MyServiceStart}, {nullptr, nullptr}};
    if (!plat::StartServiceCtrlDispatcher(table)) {
        const plat::DWORD error = plat::GetLastError();
        Log("main", " [MY_SERVICE] StartServiceCtrlDispatcher (" + std::to_string(error) + ")");
        if (error == plat::ERROR_FAILED_SERVICE_CONTROLLER_CONNECT && console >= 0)
            ::dprintf(console, "ostrelsvc: runs only as the service \"%s\", started by the service manager "
                               "(kvsc start %s).\n", kServiceName, kServiceName);
    }
    if (console >= 0) ::close(console);

    ItUpdateQPXLog("dorvagent", "main", "Terminating method.", QPX_LOG_INFO_EARLIER);
    if (g_agentStarted) {
        if (!g_terminatedFromShutdown) {
            g_agent.Kill(SIGKILL);
            g_agent.Wait(plat::INFINITE);
        } else {
            g_agent.Detach();  // it finishes its own shutdown
        }
    }
    ItTurnOffQPXLog();
    if (g_HandleService) {
        plat::StartService(g_HandleService, 0, nullptr);
        plat::CloseServiceHandle(g_HandleService);
    }
    if (g_HandleSCManager) plat::CloseServiceHandle(g_HandleSCManager);
    std::fclose(stdout);
    std::fclose(stderr);
    return 0;
}
