// The local run (tools/local_run.sh) under a terminal of its own, stopped
// the ways a user stops it: every program it started ends, in order, and
// the run says so.
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <ostream>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "platform/process.h"
#include "root_processes.h"
#include "test_env.h"

namespace local_run_test {
namespace {

namespace fs = std::filesystem;
using kelvara_test::TempDir;

enum class Stop { CloseTerminal, CtrlC, Sigterm, Error };

struct Case {
    const char* name;
    const char* waitFor;  // the run's line after which it is stopped
    Stop how;
    const char* reason;  // how the run names the cause of its stop
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

class LocalRunFixture : public ::testing::Test {
protected:
    TempDir build{"kvrun"};  // stands for the build folder
    pid_t pid_ = -1;
    int terminal_ = -1;
    std::string output_;

    void TearDown() override {
        if (terminal_ >= 0) close(terminal_);
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        kelvara_test::EndProcessesUnder({build.path()});
    }

    // The built programs, all of them or all but one.
    void Programs(const std::string& without) {
        const fs::path bin = fs::path(kelvara_test::BinPath("ostrel")).parent_path();
        fs::create_directory(build / "bin");
        for (const auto& entry : fs::directory_iterator(bin))
            if (entry.path().filename() != without)
                fs::create_symlink(entry.path(), fs::path(build / "bin") / entry.path().filename());
    }

    // Starts the run with a new pseudo-terminal as its controlling terminal.
    void Start() {
        const std::string script = kelvara_test::SourcePath("tools/local_run.sh");
        pid_ = forkpty(&terminal_, nullptr, nullptr, nullptr);
        ASSERT_GE(pid_, 0);
        if (pid_ == 0) {
            execl("/bin/bash", "bash", script.c_str(), build.path().c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
    }

    // Reads the terminal until `text` was printed or it ends; false then.
    bool ReadUntil(const std::string& text, int timeoutMs) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (output_.find(text) == std::string::npos) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now()).count();
            pollfd p{terminal_, POLLIN, 0};
            if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0) return false;
            char buf[4096];
            const ssize_t n = read(terminal_, buf, sizeof buf);
            if (n <= 0) return false;  // EIO once every holder of the terminal is gone
            output_.append(buf, static_cast<std::size_t>(n));
        }
        return true;
    }

    // The run's exit status (waitpid form), or -1 when it did not end in time.
    int WaitEnd(int timeoutMs) {
        int status = -1;
        const bool ended = kelvara_test::WaitUntil([&] { return waitpid(pid_, &status, WNOHANG) == pid_; },
                                                   timeoutMs, 100);
        if (!ended) return -1;
        pid_ = -1;
        return status;
    }
};

class LocalRun : public LocalRunFixture, public ::testing::WithParamInterface<Case> {};

TEST_P(LocalRun, EndsEveryProgramItStartedInOrder) {
    const Case& c = GetParam();
    // Without the service manager's tool the run fails as it registers the
    // agent's service host, with the server already up.
    if (c.how == Stop::Error && geteuid() != 0) GTEST_SKIP() << "the run uses the service manager only as root";
    Programs(c.how == Stop::Error ? "kvsc" : "");
    Start();
    ASSERT_TRUE(ReadUntil(c.waitFor, 180000)) << "waited for \"" << c.waitFor << "\"; the run printed:\n" << output_;

    if (c.how == Stop::CtrlC) {
        // While it waits, each decision is shown as the server receives it:
        // a program dropped on the drive (quarantined) and, as root, an
        // unlisted program started in the Blocker's corner (killed).
        const std::string drive = build / "demo/drive-c";
        kelvara_test::WriteFile(drive + "/dropped.part", "#!/bin/sh\necho dropped\n");
        fs::permissions(drive + "/dropped.part", fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
        fs::rename(drive + "/dropped.part", drive + "/dropped");
        EXPECT_TRUE(ReadUntil("brandel quarantined " + drive + "/dropped (SHA-1 ", 60000)) << output_;
        if (geteuid() == 0) {
            const std::string program = build / "demo/blocker-scope/fresh-program";
            kelvara_test::WriteFile(program + ".part", kelvara_test::ReadFile("/bin/sleep") + "\nfresh\n");
            fs::permissions(program + ".part", fs::perms::owner_all);
            fs::rename(program + ".part", program);
            plat::ChildProcess run = plat::Spawn({program, "30"});
            ASSERT_TRUE(run.valid());
            EXPECT_EQ(run.Wait(60000), plat::WAIT_OBJECT_0) << "not killed";
            EXPECT_TRUE(ReadUntil("brandelgate killed " + program + " at start (SHA-1 ", 60000)) << output_;
        }
    }

    switch (c.how) {
    case Stop::CloseTerminal:
        close(terminal_);
        terminal_ = -1;
        break;
    case Stop::CtrlC:
        ASSERT_EQ(write(terminal_, "\x03", 1), 1);
        break;
    case Stop::Sigterm:
        kill(pid_, SIGTERM);
        break;
    case Stop::Error:
        break;
    }
    if (terminal_ >= 0) {
        const std::string last = "== Every program of the run has stopped";
        EXPECT_TRUE(ReadUntil(last, 60000)) << output_;
        const auto at = [&](const std::string& line) { return output_.find(line); };
        EXPECT_NE(at(std::string("== Stopping (") + c.reason + ")"), std::string::npos) << output_;
        // The agent first (unless the run failed before it started), then
        // the protection programs, then the server.
        const auto agent = std::min(at("== Stopping the service ostrelsvc"), at("== Stopping ostrel"));
        const auto server = at("== Stopping the stand-in server");
        EXPECT_NE(server, std::string::npos) << output_;
        EXPECT_LT(server, at(last)) << output_;
        if (c.how != Stop::Error) {
            EXPECT_LT(agent, at("== Stopping brandel\r")) << output_;
            EXPECT_LT(at("== Stopping brandel\r"), server) << output_;
        }
        EXPECT_EQ(at("== Ending what else still ran"), std::string::npos) << output_;
    }
    const int status = WaitEnd(60000);
    ASSERT_NE(status, -1) << "the run did not end; it printed:\n" << output_;
    // With its terminal closed, what the run printed after that is lost.
    EXPECT_TRUE(WIFEXITED(status)) << status << "; the run printed:\n" << output_;
    if (c.how != Stop::Error) EXPECT_EQ(WEXITSTATUS(status), 0) << "the run printed:\n" << output_;
    else EXPECT_NE(WEXITSTATUS(status), 0) << "the run printed:\n" << output_;

    const auto left = kelvara_test::ProcessesUnder({build.path()});
    EXPECT_TRUE(left.empty()) << "still running: " << kelvara_test::Describe(left);
}

// A second run in the same build folder while the first runs, the local
// run itself or through ./dev.sh run (which refuses before it builds
// anything): it refuses at once, naming the first run's pid, and leaves the
// first run's demo folder and programs as they are.
TEST_F(LocalRunFixture, ASecondRunInTheSameBuildFolderRefusesAndTouchesNothing) {
    Programs("");
    Start();
    ASSERT_TRUE(ReadUntil("== The agent registered", 180000)) << output_;
    const std::string marker = build / "demo/marker";
    kelvara_test::WriteFile(marker, "the first run's");
    // The programs the first run installed and started.
    const auto programs = [&] {
        std::set<pid_t> pids;
        for (const auto& p : kelvara_test::ProcessesUnder({build.path()}))
            if (p.exe.rfind(build.path() + "/demo/", 0) == 0) pids.insert(p.pid);
        return pids;
    };
    const std::set<pid_t> first = programs();
    ASSERT_FALSE(first.empty());

    const std::string refusal = "== Another run (pid " + std::to_string(pid_) + ") uses " + build.path() + "/demo";
    const std::pair<const char*, std::string> seconds[] = {
        {"tools/local_run.sh", "exec bash \"$0\" \"$1\" 2>&1"},
        {"./dev.sh run", "exec bash \"$0\" run 2>&1"},
    };
    for (const auto& [name, command] : seconds) {
        SCOPED_TRACE(name);
        const std::string script = kelvara_test::SourcePath(name[0] == '.' ? "dev.sh" : "tools/local_run.sh");
        plat::SpawnOptions o;
        o.environment = {"KELVARA_BUILD_DIR=" + build.path()};
        std::string out;
        int code = -1;
        ASSERT_TRUE(plat::RunAndCapture({"/bin/sh", "-c", command, script, build.path()}, &out, &code, 60000, o));
        EXPECT_EQ(code, 1) << out;
        EXPECT_EQ(out.rfind(refusal, 0), 0u) << out;
        EXPECT_EQ(kelvara_test::ReadFile(marker), "the first run's");
        const std::set<pid_t> now = programs();
        for (pid_t pid : first) EXPECT_EQ(now.count(pid), 1u) << "program " << pid << " of the first run ended";
    }

    // The first run goes on and stops as usual.
    ASSERT_EQ(write(terminal_, "\x03", 1), 1);
    EXPECT_TRUE(ReadUntil("== Every program of the run has stopped", 60000)) << output_;
    EXPECT_EQ(output_.find("== Another run"), std::string::npos) << output_;
    const int status = WaitEnd(60000);
    ASSERT_NE(status, -1) << "the run did not end; it printed:\n" << output_;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "; the run printed:\n" << output_;
}

INSTANTIATE_TEST_SUITE_P(
    Stops, LocalRun,
    ::testing::Values(Case{"TerminalClosed", "Ctrl-C stops it.", Stop::CloseTerminal, "the terminal closed"},
                      Case{"CtrlC", "Ctrl-C stops it.", Stop::CtrlC, "Ctrl-C"},
                      Case{"SigtermHalfWay", "== Dropping an unlisted program", Stop::Sigterm, "SIGTERM"},
                      Case{"ErrorHalfWay", "== Registering ostrelsvc", Stop::Error, "an error, exit status 127"}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace local_run_test
