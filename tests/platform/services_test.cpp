// The service manager with real service processes on a private machine root.
#include "platform/services.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <string>
#include <thread>

#include "platform/process.h"
#include "platform/registry.h"
#include "test_env.h"

using namespace plat;
using kelvara_test::ReadFile;
using kelvara_test::ScopedSysroot;
using kelvara_test::TempDir;
using kelvara_test::TestBinPath;
using kelvara_test::WaitUntil;

namespace {

// Gives each test its own sysroot, a directory for the peer's log and an open manager handle. The
// peer runs as a separate process, so tests follow it through its service state and the lines it
// writes to the log, and wait for both instead of reading them once.
class ServicesTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip here keeps the test body from running, but TearDown still runs, with scm_ null;
        // hence its check.
        if (geteuid() != 0) GTEST_SKIP() << "the service manager is root's: run as root";
        scm_ = OpenSCManager(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
        ASSERT_NE(scm_, nullptr) << GetLastError();
    }
    void TearDown() override {
        if (scm_) CloseServiceHandle(scm_);
    }

    // Returns null on failure and leaves the reason in GetLastError, which the refusal tests read
    // straight afterwards. The command is one string, program and arguments together.
    SC_HANDLE Create(const std::string& name, DWORD type, const std::string& command) {
        return CreateService(scm_, name.c_str(), "Peer service", SERVICE_ALL_ACCESS, type, SERVICE_DEMAND_START,
                             SERVICE_ERROR_NORMAL, command.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr);
    }
    // A failed query marks the test as failed and returns 0 from the cleared struct, which is no
    // valid service state, so no comparison with a real state can succeed by accident.
    DWORD State(SC_HANDLE svc) {
        SERVICE_STATUS s{};
        EXPECT_TRUE(QueryServiceStatus(svc, &s)) << GetLastError();
        return s.dwCurrentState;
    }
    bool WaitForState(SC_HANDLE svc, DWORD wanted) {
        return WaitUntil([&] { return State(svc) == wanted; }, 5000, 25);
    }
    std::string Log() { return ReadFile(log_); }
    // Gone, or a zombie nobody reaped yet.
    static bool ProcessEnded(int pid) {
        // The program name stands in parentheses and may itself contain blanks or a closing one,
        // so the state is found from the last: in "42 (a) b) Z 1" it is the Z two places after it.
        // A missing file reads as ended.
        const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
        const auto p = stat.rfind(')');
        return p == std::string::npos || p + 2 >= stat.size() || stat[p + 2] == 'Z' || stat[p + 2] == 'X';
    }
    // Searches the whole log so far, so text from an earlier step matches as well; a test that
    // waits for a new event needs text that was not there before.
    bool LogHas(const std::string& text) {
        return WaitUntil([&] { return Log().find(text) != std::string::npos; }, 5000, 25);
    }

    ScopedSysroot root_;
    TempDir dir_{"svc"};
    // Built from dir_, so it has to stay declared after it: members are initialised in the order
    // of declaration.
    std::string log_ = dir_ / "log";
    SC_HANDLE scm_ = nullptr;
};

TEST_F(ServicesTest, OwnProcessServiceStartsWithParametersTakesControlsAndStops) {
    SC_HANDLE svc = Create("peersvc", SERVICE_WIN32_OWN_PROCESS, TestBinPath("kelvara_svc_peer") + " service " + log_);
    ASSERT_NE(svc, nullptr) << GetLastError();
    EXPECT_EQ(State(svc), SERVICE_STOPPED);

    // The image path is published where the service host looks for it.
    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Services\\peersvc", 0, KEY_READ, &key),
              ERROR_SUCCESS);
    // Cleared first, so the text is terminated for the comparison below whether or not the stored
    // data brings its own zero.
    char value[512] = {};
    DWORD size = sizeof value, type = 0;
    ASSERT_EQ(RegQueryValueEx(key, "ImagePath", nullptr, &type, reinterpret_cast<BYTE*>(value), &size),
              ERROR_SUCCESS);
    RegCloseKey(key);
    EXPECT_EQ(std::string(value), TestBinPath("kelvara_svc_peer") + " service " + log_);

    // The blank shows whether parameters travel one by one: the log must have the path inside a
    // single pair of brackets, after the service name that comes first.
    const char* params[] = {"-I", "/opt/with blank"};
    ASSERT_TRUE(StartService(svc, 2, params)) << GetLastError();
    ASSERT_TRUE(WaitForState(svc, SERVICE_RUNNING));
    ASSERT_TRUE(LogHas("main [peersvc] [-I] [/opt/with blank] cwd " + ServiceSystemFolder()));
    // Taken while the service runs, because the wait for the end of the process further down needs
    // it after the stop.
    const int pid = ServiceProcessId(svc);
    EXPECT_GT(pid, 0);
    EXPECT_FALSE(StartService(svc, 0, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_ALREADY_RUNNING);

    SERVICE_STATUS s{};
    // Windows leaves 128 to 255 to services for their own controls, so 140 is delivered and the
    // state stays RUNNING, while 300 below lies outside every valid range and is refused as a
    // parameter.
    EXPECT_TRUE(ControlService(svc, 140, &s)) << GetLastError();
    EXPECT_EQ(s.dwCurrentState, SERVICE_RUNNING);
    // The service does not accept pausing, so the manager has to refuse by itself; the log check
    // further down confirms that control 2 never reached the peer.
    EXPECT_FALSE(ControlService(svc, SERVICE_CONTROL_PAUSE, &s));
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_CANNOT_ACCEPT_CTRL);
    EXPECT_FALSE(ControlService(svc, 300, &s));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);

    ASSERT_TRUE(ControlService(svc, SERVICE_CONTROL_STOP, &s)) << GetLastError();
    EXPECT_EQ(s.dwCurrentState, SERVICE_STOPPED);
    ASSERT_TRUE(LogHas("dispatcher returned"));
    // Stop is control 1. The two lines must follow each other directly, which also shows that
    // neither refused control was delivered in between.
    EXPECT_NE(Log().find("control 140\ncontrol 1\n"), std::string::npos) << Log();
    EXPECT_EQ(Log().find("control 2"), std::string::npos);
    ASSERT_TRUE(WaitForState(svc, SERVICE_STOPPED));
    // Stopping twice is an error of its own, unlike ERROR_SERVICE_CANNOT_ACCEPT_CTRL for a control
    // that a running service does not take.
    EXPECT_FALSE(ControlService(svc, SERVICE_CONTROL_STOP, &s));
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_NOT_ACTIVE);

    // A stopped service may still be on its way out; it goes at once only
    // when its process has ended.
    ASSERT_TRUE(WaitUntil([&] { return ProcessEnded(pid); }, 5000, 25));
    // Its process ended after it said it stopped: a clean stop, not an abort.
    ASSERT_TRUE(QueryServiceStatus(svc, &s));
    EXPECT_EQ(s.dwCurrentState, SERVICE_STOPPED);
    EXPECT_EQ(s.dwWin32ExitCode, static_cast<DWORD>(ERROR_SUCCESS));
    ASSERT_TRUE(DeleteService(svc));
    CloseServiceHandle(svc);
    // Deletion has to remove both views of the service: its name in the manager and its key in the
    // registry.
    EXPECT_EQ(OpenService(scm_, "peersvc", SERVICE_ALL_ACCESS), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_DOES_NOT_EXIST);
    EXPECT_NE(RegOpenKeyEx(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Services\\peersvc", 0, KEY_READ, &key),
              ERROR_SUCCESS);
}

// A service that says it stopped from its own thread ends its dispatcher
// without any control arriving.
TEST_F(ServicesTest, ServiceStoppingByItselfEndsItsDispatcher) {
    SC_HANDLE svc = Create("peersvc", SERVICE_WIN32_OWN_PROCESS, TestBinPath("kelvara_svc_peer") + " service " + log_);
    ASSERT_NE(svc, nullptr) << GetLastError();
    // The parameter reaches the peer's service main, which then reports the stop itself; this test
    // sends no control at all.
    const char* params[] = {"--stop-self"};
    ASSERT_TRUE(StartService(svc, 1, params)) << GetLastError();
    ASSERT_TRUE(LogHas("main [peersvc] [--stop-self]"));
    EXPECT_TRUE(LogHas("dispatcher returned")) << Log();
    EXPECT_TRUE(WaitForState(svc, SERVICE_STOPPED));
    CloseServiceHandle(svc);
}

TEST_F(ServicesTest, DriverServiceRunsUntilStoppedAndDeletionWaitsForTheStop) {
    SC_HANDLE svc = Create("peerdrv", SERVICE_KERNEL_DRIVER, TestBinPath("kelvara_svc_peer") + " driver " + log_);
    ASSERT_NE(svc, nullptr) << GetLastError();
    ASSERT_TRUE(StartService(svc, 0, nullptr)) << GetLastError();
    EXPECT_EQ(State(svc), SERVICE_RUNNING);  // started synchronously
    const int pid = ServiceProcessId(svc);
    ASSERT_GT(pid, 0);
    // The process behind the service is the peer program itself, not a shell or helper that
    // launched it.
    EXPECT_EQ(ProcessImagePath(pid), TestBinPath("kelvara_svc_peer"));

    // Marked for deletion while it runs: neither created again nor started.
    ASSERT_TRUE(DeleteService(svc));
    EXPECT_EQ(Create("peerdrv", SERVICE_KERNEL_DRIVER, "/bin/true"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_MARKED_FOR_DELETE);
    SC_HANDLE again = OpenService(scm_, "PEERDRV", SERVICE_ALL_ACCESS);  // names ignore case
    ASSERT_NE(again, nullptr);
    EXPECT_FALSE(StartService(again, 0, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_MARKED_FOR_DELETE);
    CloseServiceHandle(again);

    SERVICE_STATUS s{};
    ASSERT_TRUE(ControlService(svc, SERVICE_CONTROL_STOP, &s)) << GetLastError();
    // The stop request may return before the driver has ended, so the state is polled for up to
    // 100 times 50 ms, 5 seconds. If the first reply already says stopped, the loop does not run.
    for (int i = 0; i < 100 && s.dwCurrentState != SERVICE_STOPPED; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        QueryServiceStatus(svc, &s);
    }
    EXPECT_EQ(s.dwCurrentState, SERVICE_STOPPED);
    // Signal 0 only asks whether the pid exists. The number may have been given to another process
    // by now, so it counts as a survivor only if it still runs the peer image.
    EXPECT_NE(kill(pid, 0) == 0 && ProcessImagePath(pid) == TestBinPath("kelvara_svc_peer"), true);
    CloseServiceHandle(svc);
    // The name can be used again only if the earlier deletion was completed by the stop.
    SC_HANDLE fresh = Create("peerdrv", SERVICE_KERNEL_DRIVER, TestBinPath("kelvara_svc_peer") + " driver " + log_);
    EXPECT_NE(fresh, nullptr) << GetLastError();
    if (fresh) {
        DeleteService(fresh);
        CloseServiceHandle(fresh);
    }
}

TEST_F(ServicesTest, RefusedStartsAndRequests) {
    SC_HANDLE svc = Create("peersvc", SERVICE_WIN32_OWN_PROCESS, TestBinPath("kelvara_svc_peer") + " service " + log_);
    ASSERT_NE(svc, nullptr);
    EXPECT_EQ(Create("peersvc", SERVICE_WIN32_OWN_PROCESS, "/bin/true"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_EXISTS);
    EXPECT_EQ(Create("../escape", SERVICE_WIN32_OWN_PROCESS, "/bin/true"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_NAME);
    DeleteService(svc);
    CloseServiceHandle(svc);

    // A program that ends before it is ready fails its start.
    svc = Create("early", SERVICE_KERNEL_DRIVER, TestBinPath("kelvara_svc_peer") + " early");
    ASSERT_NE(svc, nullptr);
    EXPECT_FALSE(StartService(svc, 0, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_PROCESS_ABORTED);
    EXPECT_EQ(State(svc), SERVICE_STOPPED);
    DeleteService(svc);
    CloseServiceHandle(svc);

    // Images that others could replace are never started.
    const std::string copy = dir_ / "peer_copy";
    std::filesystem::copy_file(TestBinPath("kelvara_svc_peer"), copy);
    // Takes write access to the directory from group and others, so that the refusals below come
    // from the mode or owner of the copy.
    chmod(dir_.path().c_str(), 0755);
    struct Case {
        const char* what;
        // Each case breaks one rule: 0757 adds write for others, 0775 adds it for the group, and
        // 0755 is fine as a mode but belongs to uid 65534. Mode and owner are both set every
        // round, so nothing carries over from the last.
        mode_t mode;
        uid_t owner;
    } cases[] = {{"writable by others", 0757, 0}, {"writable by group", 0775, 0}, {"owned by a user", 0755, 65534}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(chmod(copy.c_str(), c.mode), 0);
        ASSERT_EQ(chown(copy.c_str(), c.owner, 0), 0);
        // Creation succeeds, since the image is examined only at the start. The same holds for the
        // missing file below.
        svc = Create("unsafe", SERVICE_KERNEL_DRIVER, copy + " driver " + log_);
        ASSERT_NE(svc, nullptr);
        EXPECT_FALSE(StartService(svc, 0, nullptr));
        EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
        DeleteService(svc);
        CloseServiceHandle(svc);
    }
    svc = Create("missing", SERVICE_KERNEL_DRIVER, dir_ / "nothing_here");
    ASSERT_NE(svc, nullptr);
    EXPECT_FALSE(StartService(svc, 0, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    DeleteService(svc);
    CloseServiceHandle(svc);

    // Not started by the manager: the dispatcher says so at once.
    std::string out;
    int code = -1;
    ASSERT_TRUE(RunAndCapture({TestBinPath("kelvara_svc_peer"), "plain"}, &out, &code, 10000));
    EXPECT_EQ(out, "0 " + std::to_string(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT) + "\n");

    // Only root may change services.
    const pid_t child = fork();
    if (child == 0) {
        if (setgid(65534) != 0 || setuid(65534) != 0) _exit(10);
        SC_HANDLE m = OpenSCManager(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
        // The child cannot report through the test framework, so its exit code says what happened:
        // 0 for the expected refusal, 10 if it could not change user, 11 if the manager opened or
        // gave another error.
        _exit(m == nullptr && GetLastError() == ERROR_ACCESS_DENIED ? 0 : 11);
    }
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST_F(ServicesTest, KvscShowsEachState) {
    // Its standard output and error together.
    auto kvsc = [](std::vector<std::string> args, std::string* out) {
        // The shell takes the kvsc path as $0 and the other arguments as "$@", which keeps each
        // one whole. For {"query", "peersvc"} it runs kvsc query peersvc with standard error
        // joined to the output.
        args.insert(args.begin(), {"/bin/sh", "-c", "\"$0\" \"$@\" 2>&1", kelvara_test::BinPath("kvsc")});
        // Stays -1 if the program could not be run, which matches neither of the exit codes
        // expected below, 0 and 1.
        int code = -1;
        out->clear();
        EXPECT_TRUE(RunAndCapture(args, out, &code, 20000));
        return code;
    };
    std::string out;
    // What follows the -- is the service's own command line, kept apart from the options of kvsc.
    ASSERT_EQ(kvsc({"create", "peersvc", "--display", "Peer", "--", TestBinPath("kelvara_svc_peer"), "service", log_},
                   &out),
              0)
        << out;
    ASSERT_EQ(kvsc({"query", "peersvc"}, &out), 0);
    EXPECT_NE(out.find("STATE              : 1  STOPPED"), std::string::npos) << out;
    ASSERT_EQ(kvsc({"start", "peersvc", "-I", "/x"}, &out), 0) << out;
    SC_HANDLE svc = OpenService(scm_, "peersvc", SERVICE_ALL_ACCESS);
    // The start command may return before the service reports that it is running, so the query for
    // state 4 has to wait for it.
    ASSERT_TRUE(WaitForState(svc, SERVICE_RUNNING));
    ASSERT_EQ(kvsc({"query", "peersvc"}, &out), 0);
    EXPECT_NE(out.find("STATE              : 4  RUNNING"), std::string::npos) << out;
    ASSERT_EQ(kvsc({"control", "peersvc", "140"}, &out), 0) << out;
    ASSERT_EQ(kvsc({"stop", "peersvc"}, &out), 0) << out;
    EXPECT_NE(out.find("STATE              : 1  STOPPED"), std::string::npos) << out;
    EXPECT_TRUE(LogHas("control 140\ncontrol 1\n"));
    // A failure names the error number and what it means.
    EXPECT_EQ(kvsc({"stop", "peersvc"}, &out), 1);
    EXPECT_EQ(out, "kvsc: ControlService failed: error 1062 (the service is not running)\n");
    ASSERT_EQ(kvsc({"delete", "peersvc"}, &out), 0) << out;
    // The name is already unknown although svc is still open here: a handle held elsewhere does
    // not delay the deletion of a stopped service.
    EXPECT_EQ(kvsc({"query", "peersvc"}, &out), 1);
    EXPECT_EQ(out, "kvsc: OpenService failed: error 1060 (the service does not exist)\n");
    CloseServiceHandle(svc);
}

}  // namespace
