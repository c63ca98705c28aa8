// The service host: its argument table and command line, and the real
// ostrelsvc under the service manager with a stand-in agent.
#include "clients/dorvagent/service_host.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <thread>

#include "channels/install_argument.h"
#include "platform/process.h"
#include "platform/services.h"
#include "test_env.h"

using namespace kelvara::svchost;
using kelvara_test::BinPath;
using kelvara_test::ReadFile;
using kelvara_test::ScopedSysroot;
using kelvara_test::TempDir;
using kelvara_test::TestBinPath;
using kelvara_test::WaitUntil;

namespace {

// Element 0 is the service name, as in a service's start parameters. A table that cannot be built
// shows as "<refused>", so a refusal compares like any other result.
std::string CommandFromStart(std::vector<const char*> argv) {
    auto t = TableFromStartParameters(static_cast<int>(argv.size()), argv.data());
    return t ? AgentCommandLine(*t, TableSource::StartParameters) : "<refused>";
}

// Keeps two outcomes apart: no table at all, and a table holding nothing beyond the program
// itself, for which no command line is built.
std::string CommandFromRegistry(const std::string& line) {
    auto t = TableFromRegisteredCommandLine(line);
    if (!t) return "<refused>";
    if (t->count() <= 1) return "<no arguments>";
    return AgentCommandLine(*t, TableSource::RegisteredCommandLine);
}

// The last argument taken is put in quotes, the ones before it stay bare, and a blank follows
// each. Of twenty arguments a1 to a14 are used, so a14 is the quoted one and a15 to a20 are
// dropped without a refusal.
TEST(ServiceHostCommandLine, FromStartParameters) {
    EXPECT_EQ(CommandFromStart({"ostrelsvc", "-I", "/opt/x"}), "ostrel -I \"/opt/x\" ");
    EXPECT_EQ(CommandFromStart({"ostrelsvc", "-N"}), "ostrel \"-N\" ");
    std::vector<const char*> twenty{"ostrelsvc"};
    std::vector<std::string> names;
    for (int i = 1; i <= 20; ++i) names.push_back("a" + std::to_string(i));
    // The pointers are taken in a second loop, once names has stopped growing: a push_back that
    // reallocates moves the strings and would leave earlier c_str() pointers dangling.
    for (auto& n : names) twenty.push_back(n.c_str());
    std::string expected = "ostrel ";
    for (int i = 1; i <= 13; ++i) expected += "a" + std::to_string(i) + " ";
    EXPECT_EQ(CommandFromStart(twenty), expected + "\"a14\" ");
    // An argument of 255 characters refuses the whole command; it is not cut short.
    const std::string longArg(255, 'x');
    EXPECT_EQ(CommandFromStart({"ostrelsvc", "-I", longArg.c_str()}), "<refused>");
}

// Ten argument slots are written, each followed by a blank, empty ones too. With -I, the
// directory, -N and host, six slots stay empty, so "host" is followed by 1 + 6 = 7 blanks. A
// double blank in the line makes an empty slot of its own and is kept. Of twelve arguments the
// last two are dropped, while fifteen, with the program 16 slots, are refused.
TEST(ServiceHostCommandLine, FromRegisteredCommandLine) {
    struct Case {
        std::string line, command;
    } cases[] = {
        {"\"/opt/my dir/ostrelsvc\" -I \"/opt/my dir\" -N host",
         "ostrel -I \"/opt/my dir\" -N host       "},
        {"/opt/a/ostrelsvc -I  /opt/a", "ostrel -I  /opt/a        "},
        {"/p a b c d e", "ostrel a b c d e      "},
        {"/opt/a/ostrelsvc", "<no arguments>"},
        {"/p " + std::string(257, 'x'), "<refused>"},
        {"/p 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15", "<refused>"},  // 16 slots
        {"/p 1 2 3 4 5 6 7 8 9 10 11 12", "ostrel 1 2 3 4 5 6 7 8 9 10 "},
    };
    for (const auto& c : cases) EXPECT_EQ(CommandFromRegistry(c.line), c.command) << c.line;
    // The way back from line to arguments: the directory goes in front of the program name, quotes
    // group a path with a blank and are then dropped, and the trailing blank adds no empty
    // argument.
    EXPECT_EQ(AgentArgv("/opt/a/", "ostrel -I \"/opt/my dir\" -N host "),
              (std::vector<std::string>{"/opt/a/ostrel", "-I", "/opt/my dir", "-N", "host"}));
}

// The first -I wins and its value comes back ending in a separator: a slash is added unless a
// slash or backslash is already there. Quotes are removed even when just the closing one is
// present. An -I with nothing after it gives an empty string.
TEST(ServiceHostCommandLine, InstallArgument) {
    struct Case {
        std::vector<const char*> argv;
        std::string dir;
    } cases[] = {
        {{"p", "-I", "/opt/x"}, "/opt/x/"},
        {{"p", "-I", "\"/opt/x y\""}, "/opt/x y/"},
        {{"p", "-I", "/opt/x/"}, "/opt/x/"},
        {{"p", "-I", "C:\\X\\"}, "C:\\X\\"},
        {{"p", "-I", "/opt/x\""}, "/opt/x/"},
        {{"p", "-N", "h", "-I"}, ""},
        {{"p", "-I", "/a", "-I", "/b"}, "/a/"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(kelvara::install::ParseForInstallArgument(static_cast<int>(c.argv.size()), c.argv.data(), 519), c.dir);
}

// Three things lie at the control file's name in turn: a symbolic link, a FIFO and nothing. The
// target is read back as well, because a false return alone would not show that it was left
// unchanged.
TEST(ServiceHostCommandLine, ControlFileIsNeverWrittenThroughALink) {
    TempDir dir("ctl");
    const std::string target = dir / "target";
    kelvara_test::WriteFile(target, "keep");
    ASSERT_EQ(symlink(target.c_str(), (dir / "ostrelsvc_ctrl").c_str()), 0);
    EXPECT_FALSE(WriteControlFile(dir.path(), 's'));
    EXPECT_EQ(ReadFile(target), "keep");
    unlink((dir / "ostrelsvc_ctrl").c_str());
    // A plain open of a FIFO for writing waits for a reader, so a blocking open would hang the
    // test here instead of failing it.
    ASSERT_EQ(mkfifo((dir / "ostrelsvc_ctrl").c_str(), 0600), 0);
    EXPECT_FALSE(WriteControlFile(dir.path(), 's'));  // no reader: never blocks
    unlink((dir / "ostrelsvc_ctrl").c_str());
    // With the name free the file is created and holds just the control letter, without a newline.
    EXPECT_TRUE(WriteControlFile(dir.path(), 't'));
    EXPECT_EQ(ReadFile(dir / "ostrelsvc_ctrl"), "t");
}

// Started by hand, not by the service manager: one line on standard error
// says that it runs only as the service, and its log and capture files go
// into the system folder (nowhere when there is none), never into the folder
// it was started in.
TEST(ServiceHostByHand, SaysItRunsOnlyAsTheServiceAndWritesNothingWhereItIsStarted) {
    ScopedSysroot root;
    TempDir here("here");
    for (const bool systemFolder : {true, false}) {
        if (systemFolder) std::filesystem::create_directories(plat::ServiceSystemFolder());
        else std::filesystem::remove_all(plat::ServiceSystemFolder());
        plat::SpawnOptions o;
        o.workingDirectory = here.path();
        std::string err;
        int code = -1;
        // Redirections apply from left to right: standard error takes over the captured pipe
        // first, then standard output goes to /dev/null, so err holds standard error alone. The
        // program's path arrives as $0, and exec makes the exit code the program's own.
        ASSERT_TRUE(plat::RunAndCapture({"/bin/sh", "-c", "exec \"$0\" 2>&1 >/dev/null", BinPath("ostrelsvc")}, &err,
                                        &code, 20000, o));
        EXPECT_EQ(code, 0);
        EXPECT_EQ(err, "ostrelsvc: runs only as the service \"ostrelsvc\", started by the service manager (kvsc start "
                       "ostrelsvc).\n");
        EXPECT_TRUE(std::filesystem::is_empty(here.path())) << "with a system folder: " << systemFolder;
        if (systemFolder) {
            for (const char* file : {"Orvane_Service_KV_Agent.log", "orvane_logfile.txt", "orvane_logfile_err.txt"})
                EXPECT_TRUE(std::filesystem::exists(plat::ServiceSystemFolder() + "/" + file)) << file;
        } else {
            // The host must not create the missing folder just to have a place for its logs.
            EXPECT_FALSE(std::filesystem::exists(plat::ServiceSystemFolder()));
        }
    }
}

class ServiceHostRun : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip ends SetUp here but TearDown still runs, which is why the handles start as null
        // and are tested there.
        if (geteuid() != 0) GTEST_SKIP() << "services are root's: run as root";
        std::filesystem::copy_file(TestBinPath("agent_standin"), install_ / "ostrel");
        scm_ = plat::OpenSCManager(nullptr, nullptr, plat::SC_MANAGER_ALL_ACCESS);
        ASSERT_NE(scm_, nullptr);
        // This stored line supplies the agent's arguments when a start passes no parameters of its
        // own.
        const std::string image = BinPath("ostrelsvc") + " -I " + install_.path() + " -N 127.0.0.1";
        svc_ = plat::CreateService(scm_, "ostrelsvc", "Agent service", plat::SERVICE_ALL_ACCESS,
                                   plat::SERVICE_WIN32_OWN_PROCESS, plat::SERVICE_DEMAND_START,
                                   plat::SERVICE_ERROR_NORMAL, image.c_str(), nullptr, nullptr, nullptr, nullptr,
                                   nullptr);
        ASSERT_NE(svc_, nullptr) << plat::GetLastError();
    }
    void TearDown() override {
        if (svc_) {
            plat::SERVICE_STATUS s{};
            touch("hang", false);
            // Shutdown, unlike stop, does not sit out the grace time. The result is ignored
            // because a test may have stopped the service already.
            plat::ControlService(svc_, plat::SERVICE_CONTROL_SHUTDOWN, &s);
            plat::DeleteService(svc_);
            plat::CloseServiceHandle(svc_);
        }
        if (scm_) plat::CloseServiceHandle(scm_);
        // Shutdown leaves a hanging agent alive, so whatever still runs from this directory is
        // killed before the directory goes away.
        for (pid_t pid : plat::FindProcessesByImagePath(install_ / "ostrel")) kill(pid, SIGKILL);
        // A kill is only asked for: the machine root's check at the end must
        // not find the agent still on its way out.
        EXPECT_TRUE(WaitUntil([&] { return Agents().empty(); }, 15000));
    }
    void touch(const char* name, bool on = true) {
        if (on) kelvara_test::WriteFile(install_ / name, "");
        else unlink((install_ / name).c_str());
    }
    std::string StandinLog() { return ReadFile(install_ / "standin.log"); }
    // Searches the whole log, earlier agents' lines included, so a text that a first agent wrote
    // also matches after a restart.
    bool LogHas(const std::string& text, int ms = 15000) {
        return WaitUntil([&] { return StandinLog().find(text) != std::string::npos; }, ms);
    }
    plat::DWORD State() {
        plat::SERVICE_STATUS s{};
        plat::QueryServiceStatus(svc_, &s);
        return s.dwCurrentState;
    }
    std::vector<pid_t> Agents() { return plat::FindProcessesByImagePath(install_ / "ostrel"); }

    ScopedSysroot root_;
    TempDir install_{"inst"};
    plat::SC_HANDLE scm_ = nullptr;
    plat::SC_HANDLE svc_ = nullptr;
};

TEST_F(ServiceHostRun, StartsTheAgentFromTheRegisteredLineAndStopsItThroughTheControlFile) {
    std::string out;
    int code = -1;
    ASSERT_TRUE(plat::RunAndCapture({BinPath("kvsc"), "start", "ostrelsvc"}, &out, &code, 20000));
    ASSERT_EQ(code, 0) << out;
    // Starts at the first argument because the process id before it is not known in advance.
    const std::string startLine = "[-I] [" + install_.path() + "] [-N] [127.0.0.1] cwd " + install_.path();
    ASSERT_TRUE(LogHas(startLine)) << StandinLog();
    EXPECT_EQ(State(), plat::SERVICE_RUNNING);
    // Its log and capture files lie in the system folder.
    EXPECT_TRUE(std::filesystem::exists(plat::ServiceSystemFolder() + "/Orvane_Service_KV_Agent.log"));
    EXPECT_TRUE(std::filesystem::exists(plat::ServiceSystemFolder() + "/orvane_logfile.txt"));

    ASSERT_TRUE(plat::RunAndCapture({BinPath("kvsc"), "stop", "ostrelsvc"}, &out, &code, 20000));
    EXPECT_EQ(code, 0) << out;
    EXPECT_TRUE(LogHas("ctrl s")) << StandinLog();
    EXPECT_TRUE(WaitUntil([&] { return Agents().empty(); }, 15000));
    EXPECT_TRUE(WaitUntil([&] { return plat::ServiceProcessId(svc_) == 0; }, 15000));
    EXPECT_EQ(State(), plat::SERVICE_STOPPED);
}

// The real agent under the service host, with a name registry host that
// cannot be reached: the line naming it reaches the host's error capture
// file, where an administrator looks.
TEST_F(ServiceHostRun, TheAgentsErrorOutputGoesToTheErrorCaptureFile) {
    std::filesystem::remove(install_ / "ostrel");
    std::filesystem::copy_file(BinPath("ostrel"), install_ / "ostrel");
    kelvara_test::WriteFile(install_ / "field_cipher.key", "test-field-key\n");
    ::chmod((install_ / "field_cipher.key").c_str(), 0600);
    kelvara_test::WriteFile(install_ / "Orvane_QPX.ini", "IP=\r\nCONNECT=0\r\n");
    kelvara_test::WriteFile(install_ / "ipconfig", "#!/bin/sh\necho 'Ethernet adapter eth0:'\n"
                                                   "echo '   Physical Address. . . . . . . . . : 00-1A-2B-3C-4D-5E'\n");
    ::chmod((install_ / "ipconfig").c_str(), 0755);
    // The registry's port on 127.0.0.1 is one nobody listens on.
    const int closed = kelvara_test::UnusedLoopbackPort();
    ASSERT_GT(closed, 0);
    ASSERT_EQ(::setenv("QMBNRSPORT", std::to_string(closed).c_str(), 1), 0);
    // The result is kept and asserted after unsetenv: a failing ASSERT leaves the function at once
    // and would leave the variable set for later tests in this process.
    const bool started = plat::StartService(svc_, 0, nullptr);
    ::unsetenv("QMBNRSPORT");
    ASSERT_TRUE(started) << plat::GetLastError();
    const std::string captured = plat::ServiceSystemFolder() + "/orvane_logfile_err.txt";
    const std::string line = "ostrel: NRS encountered an error: the name registry host 127.0.0.1 cannot be reached.\n";
    EXPECT_TRUE(WaitUntil([&] { return ReadFile(captured).find(line) != std::string::npos; }, 30000))
        << ReadFile(captured);
    // Stopped before the agent's restart request: nothing starts again.
    plat::SERVICE_STATUS s{};
    EXPECT_TRUE(plat::ControlService(svc_, plat::SERVICE_CONTROL_STOP, &s));
    EXPECT_TRUE(WaitUntil([&] { return plat::ServiceProcessId(svc_) == 0 && Agents().empty(); }, 30000));
}

// A program the agent started outlives the host (as the protection programs
// do) and keeps the old error file's descriptor: after a restart its lines
// land at the end of the new file, not past a hole of NUL bytes.
TEST_F(ServiceHostRun, AProgramLeftByTheAgentWritesAtTheEndOfTheNewErrorFile) {
    const std::string captured = plat::ServiceSystemFolder() + "/orvane_logfile_err.txt";
    touch("leave_writer");
    ASSERT_TRUE(plat::StartService(svc_, 0, nullptr)) << plat::GetLastError();
    // Seeing the early line proves that the child runs and holds the old file's descriptor before
    // the host is stopped.
    ASSERT_TRUE(WaitUntil([&] { return ReadFile(captured).find("early line") != std::string::npos; }, 15000));
    plat::SERVICE_STATUS s{};
    ASSERT_TRUE(plat::ControlService(svc_, plat::SERVICE_CONTROL_STOP, &s));
    // Waits for the host alone: the child shares the agent's program file and lives until
    // "write_now" appears, so Agents() would not become empty.
    ASSERT_TRUE(WaitUntil([&] { return plat::ServiceProcessId(svc_) == 0; }, 15000));
    ASSERT_TRUE(plat::StartService(svc_, 0, nullptr)) << plat::GetLastError();
    // The second agent runs: the host is up and takes controls.
    ASSERT_TRUE(WaitUntil(
        [&] {
            const std::string log = StandinLog();
            // Looks for a second "start " past the first. With none in the log, npos + 1 wraps to
            // 0 and the search runs from the beginning, finding nothing again.
            return log.find("start ", log.find("start ") + 1) != std::string::npos;
        },
        15000))
        << StandinLog();
    EXPECT_EQ(ReadFile(captured).find("early line"), std::string::npos) << "the error file was not made anew";
    touch("write_now");
    ASSERT_TRUE(WaitUntil([&] { return ReadFile(captured).find("late line\n") != std::string::npos; }, 15000))
        << ReadFile(captured);
    // Compared whole, not searched: the early line took 212 bytes, so a writer keeping its old
    // offset would leave 212 NUL bytes in front, which a find would miss.
    EXPECT_EQ(ReadFile(captured), "late line\n");
}

TEST_F(ServiceHostRun, StartParametersReachTheAgentAndAHungAgentIsKilledAfterTheGraceTime) {
    touch("hang");
    const char* params[] = {"-I", install_.path().c_str()};
    ASSERT_TRUE(plat::StartService(svc_, 2, params)) << plat::GetLastError();
    // "cwd" straight after the directory shows that no -N follows: the start parameters replaced
    // the registered arguments and were not added to them.
    ASSERT_TRUE(LogHas("[-I] [" + install_.path() + "] cwd")) << StandinLog();
    ASSERT_EQ(Agents().size(), 1u);

    plat::SERVICE_STATUS s{};
    const auto stopAt = std::chrono::steady_clock::now();
    // Sent from its own thread, so the agent can be watched while the stop may still be waiting
    // out the grace time.
    std::thread stopper([&] { plat::ControlService(svc_, plat::SERVICE_CONTROL_STOP, &s); });
    ASSERT_TRUE(LogHas("ctrl s"));
    std::this_thread::sleep_for(std::chrono::milliseconds(3000));
    EXPECT_EQ(Agents().size(), 1u) << "killed before its 7 s";
    stopper.join();
    EXPECT_TRUE(WaitUntil([&] { return Agents().empty(); }, 8000));
    // The 7 s grace time less 100 ms of slack.
    EXPECT_GE(std::chrono::steady_clock::now() - stopAt, std::chrono::milliseconds(6900));
}

TEST_F(ServiceHostRun, RestartRequestStartsTheServiceAgainWithTheSameCommandLine) {
    touch("request_restart");
    ASSERT_TRUE(plat::StartService(svc_, 0, nullptr)) << plat::GetLastError();
    ASSERT_TRUE(LogHas("sent 140 ok")) << StandinLog();
    // The second agent starts once the first stop's grace time is over.
    ASSERT_TRUE(WaitUntil(
        [&] {
            const std::string log = StandinLog();
            return log.find("start ", log.find("start ") + 1) != std::string::npos;
        },
        20000))
        << StandinLog();
    const std::string log = StandinLog();
    const std::string args = "[-I] [" + install_.path() + "] [-N] [127.0.0.1]";
    const auto first = log.find(args);
    ASSERT_NE(first, std::string::npos);
    EXPECT_NE(log.find(args, first + 1), std::string::npos) << log;
    // The first agent answers the control word by sending a stop itself and exits without reading
    // the control file again; the second agent finds that file and must not take it as its own
    // stop.
    EXPECT_NE(log.find("removed leftover"), std::string::npos) << log;
    EXPECT_TRUE(WaitUntil([&] { return State() == plat::SERVICE_RUNNING && Agents().size() == 1; }, 15000));
}

TEST_F(ServiceHostRun, ShutdownLeavesTheAgentToFinish) {
    touch("hang");
    ASSERT_TRUE(plat::StartService(svc_, 0, nullptr)) << plat::GetLastError();
    ASSERT_TRUE(LogHas("start "));
    plat::SERVICE_STATUS s{};
    const auto at = std::chrono::steady_clock::now();
    ASSERT_TRUE(plat::ControlService(svc_, plat::SERVICE_CONTROL_SHUTDOWN, &s));
    // The bound lies below the 7 s grace time, so a shutdown that waited for the agent would fail
    // here.
    EXPECT_LT(std::chrono::steady_clock::now() - at, std::chrono::milliseconds(5000));  // no grace wait
    EXPECT_TRUE(LogHas("ctrl t"));
    EXPECT_TRUE(WaitUntil([&] { return plat::ServiceProcessId(svc_) == 0; }, 15000));
    // Counted once the host's process is gone, so the host's own exit is shown to spare the agent
    // as well; TearDown kills it.
    EXPECT_EQ(Agents().size(), 1u);  // not killed
}

}  // namespace
