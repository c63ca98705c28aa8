// Processes, the single-instance lock, the clock and stop signals, against
// real child processes (kelvara_ko_peer and copies of it).
#include "platform/process.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ko_peer_client.h"
#include "platform/clock.h"
#include "platform/stop_signal.h"
#include "test_env.h"

using namespace plat;
using kelvara_test::Peer;
using kelvara_test::ScopedSysroot;
using kelvara_test::TempDir;
using kelvara_test::TestBinPath;

namespace {

std::string PeerPath() { return TestBinPath("kelvara_ko_peer"); }

std::string RealPath(const std::string& p) { return std::filesystem::canonical(p).string(); }

// A private copy of the peer, so image-path lookups see only our own children.
std::string CopyPeer(const TempDir& dir, const std::string& name) {
    const std::string path = dir / name;
    std::filesystem::copy_file(PeerPath(), path);
    chmod(path.c_str(), 0755);
    return RealPath(path);
}

bool Contains(const std::string& text, const std::string& line) {
    return text.find(line + "\n") != std::string::npos;
}

TEST(Process, SpawnPassesArgumentsVerbatimAndTheWorkingDirectory) {
    TempDir cwd;
    SpawnOptions o;
    o.workingDirectory = cwd.path();
    std::string out;
    int code = -1;
    const std::vector<std::string> argv = {PeerPath(), "--print", "two words", "semi;colon", "$HOME", "'q'", ""};
    ASSERT_TRUE(RunAndCapture(argv, &out, &code, 20000, o));
    EXPECT_EQ(code, 0);
    EXPECT_TRUE(Contains(out, "cwd=" + RealPath(cwd.path()))) << out;
    for (const auto& a : argv) EXPECT_TRUE(Contains(out, "arg=" + a)) << a << "\n" << out;
}

TEST(Process, EnvironmentIsInheritedOrGivenExplicitly) {
    setenv("KV_PEER_VALUE", "from-parent", 1);
    struct {
        bool inherit;
        std::vector<std::string> extra;
        const char* expected;
    } cases[] = {
        {true, {}, "from-parent"},
        {true, {"KV_PEER_VALUE=override"}, "override"},
        {false, {}, "<unset>"},
        {false, {"KV_PEER_VALUE=only-this"}, "only-this"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        SpawnOptions o;
        o.inheritEnvironment = c.inherit;
        o.environment = c.extra;
        std::string out;
        int code = -1;
        ASSERT_TRUE(RunAndCapture({PeerPath(), "--print"}, &out, &code, 20000, o));
        EXPECT_TRUE(Contains(out, std::string("env=") + c.expected)) << out;
    }
}

TEST(Process, ExitCodesSignalsAndReaping) {
    struct {
        std::vector<std::string> args;
        int signal;  // sent after start; 0 for none
        int exitCode;
        int termSignal;
    } cases[] = {
        {{"--exit", "0"}, 0, 0, 0},
        {{"--exit", "7"}, 0, 7, 0},
        {{"--sleep"}, SIGTERM, 128 + SIGTERM, SIGTERM},
        {{"--sleep"}, SIGKILL, 128 + SIGKILL, SIGKILL},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + std::to_string(c.signal));
        std::vector<std::string> argv = {PeerPath()};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        ChildProcess child = Spawn(argv);
        ASSERT_TRUE(child.valid());
        EXPECT_GT(child.pid(), 0);
        if (c.signal) {
            EXPECT_EQ(child.Wait(0), WAIT_TIMEOUT);
            EXPECT_TRUE(child.Kill(c.signal));
        }
        ASSERT_EQ(child.Wait(20000), WAIT_OBJECT_0);
        EXPECT_TRUE(child.reaped());
        EXPECT_EQ(child.exitCode(), c.exitCode);
        EXPECT_EQ(child.termSignal(), c.termSignal);
        EXPECT_FALSE(child.Kill(SIGKILL));  // reaped: the pid may belong to someone else now
    }
}

// A child started under another account has that account for good and none
// of the starter's descriptors beyond 0, 1 and 2.
TEST(Process, SpawnAsUserDropsToTheAccountAndInheritsNoDescriptors) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to change account";
    TempDir cwd;
    chmod(cwd.path().c_str(), 0755);
    const int leaked = open("/dev/null", O_RDONLY);  // not close-on-exec
    ASSERT_GE(leaked, 3);
    SpawnOptions o;
    o.workingDirectory = cwd.path();
    o.runAs = UserCredentials{65534, 65534, {65534, 4242}};
    std::string out;
    int code = -1;
    const BOOL ran = RunAndCapture({PeerPath(), "--print"}, &out, &code, 20000, o);
    close(leaked);
    ASSERT_TRUE(ran);
    EXPECT_EQ(code, 0);
    EXPECT_TRUE(Contains(out, "uid=65534")) << out;
    EXPECT_TRUE(Contains(out, "gid=65534")) << out;
    EXPECT_TRUE(Contains(out, "group=4242")) << out;
    EXPECT_FALSE(Contains(out, "group=0")) << out;
    EXPECT_TRUE(Contains(out, "cwd=" + RealPath(cwd.path()))) << out;
    EXPECT_EQ(out.find("fd="), std::string::npos) << out;

    // A start that fails after the account change reports why.
    SpawnOptions bad = o;
    bad.workingDirectory = "/nonexistent-kelvara-dir";
    ChildProcess c = Spawn({PeerPath(), "--print"}, bad);
    EXPECT_FALSE(c.valid());
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND)) << GetLastError();
}

// An installer says "restart needed" by exiting 0 with the restart flag
// created or renewed; a flag left from before, or a failed run, is no such word.
TEST(Process, InstallerReportsRestartNeededOnlyForAFlagItMadeOrRenewed) {
    ScopedSysroot sys;
    const std::string flag = sys.path() + "/run/reboot-required";
    std::filesystem::create_directories(sys.path() + "/run");
    const std::string make = "echo '*** System restart required ***' > '" + flag + "'; ";
    const struct {
        const char* name;
        bool flagBefore;
        std::string script;
        int expected;
    } cases[] = {
        {"plain success", false, "exit 0", 0},
        {"flag created", false, make + "exit 0", kExitSuccessRestartRequired},
        {"old flag left alone", true, "exit 0", 0},
        {"old flag touched", true, "touch '" + flag + "'; exit 0", kExitSuccessRestartRequired},
        {"old flag replaced", true, "rm -f '" + flag + "'; " + make + "exit 0", kExitSuccessRestartRequired},
        {"flag created, then failed", false, make + "exit 5", 5},
        {"flag removed", true, "rm -f '" + flag + "'; exit 0", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(flag);
        if (c.flagBefore) {
            kelvara_test::WriteFile(flag, "*** System restart required ***\n");
            const timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
            ASSERT_EQ(utimensat(AT_FDCWD, flag.c_str(), old, 0), 0);
        }
        EXPECT_EQ(RunInstaller({"/bin/sh", "-c", c.script}), c.expected);
    }
    EXPECT_EQ(RunInstaller({sys.path() + "/absent"}), -1);
}

TEST(Process, SpawnOfAMissingProgramFails) {
    TempDir dir;
    for (const std::string& path : {dir / "absent", std::string()}) {
        ChildProcess c = Spawn({path});
        EXPECT_FALSE(c.valid());
        EXPECT_EQ(GetLastError(), path.empty() ? ERROR_INVALID_PARAMETER : ERROR_FILE_NOT_FOUND);
    }
}

TEST(Process, ListFindsChildByExactImagePathAndKillsIt) {
    TempDir dir;
    const std::string image = CopyPeer(dir, "kv-image");
    const std::string lookalike = CopyPeer(dir, "kv-image2");
    ChildProcess child = Spawn({image, "--sleep"});
    ChildProcess other = Spawn({lookalike, "--sleep"});
    ASSERT_TRUE(child.valid() && other.valid());

    const auto list = ListProcesses();
    auto it = std::find_if(list.begin(), list.end(), [&](const ProcessEntry& p) { return p.pid == child.pid(); });
    ASSERT_NE(it, list.end());
    EXPECT_EQ(it->parentPid, getpid());
    EXPECT_EQ(it->imagePath, image);
    EXPECT_EQ(it->imageName, "kv-image");
    EXPECT_EQ(FindProcessesByImagePath(image), std::vector<pid_t>{child.pid()});
    EXPECT_TRUE(FindProcessesByImagePath(dir / "kv-imag").empty());

    // A removed executable still reports its path, without the kernel's " (deleted)".
    ASSERT_EQ(unlink(image.c_str()), 0);
    EXPECT_EQ(ProcessImagePath(child.pid()), image);

    EXPECT_EQ(KillProcessesByImagePath(image), 1);
    ASSERT_EQ(child.Wait(20000), WAIT_OBJECT_0);
    EXPECT_EQ(child.termSignal(), SIGKILL);
    EXPECT_EQ(other.Wait(0), WAIT_TIMEOUT);  // a different path is left alone
    EXPECT_TRUE(FindProcessesByImagePath(image).empty());
    EXPECT_EQ(KillProcessesByImagePath(image), 0);
}

// The caller names the image it means; a pid that now holds another image
// (the pid was reused, or the caller was wrong) is never signalled.
TEST(Process, KillProcessSignalsOnlyThePidHoldingTheNamedImage) {
    TempDir dir;
    const std::string image = CopyPeer(dir, "kv-kill");
    const std::string other = CopyPeer(dir, "kv-kill-other");
    std::filesystem::create_directory(dir / "sub");
    const std::string sameName = CopyPeer(dir, "sub/kv-kill");
    ChildProcess child = Spawn({other, "--sleep"});
    ASSERT_TRUE(child.valid());

    const std::string wrongPaths[] = {image, sameName, other.substr(0, other.size() - 1), other + "/",
                                      dir / "kv-kill-other-gone", ""};
    for (const std::string& path : wrongPaths) {
        SCOPED_TRACE(path);
        SetLastError(0);
        EXPECT_FALSE(KillProcess(child.pid(), path, SIGKILL));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    }
    EXPECT_EQ(child.Wait(200), WAIT_TIMEOUT);  // still alive after every refusal

    EXPECT_TRUE(KillProcess(child.pid(), other, SIGKILL));
    ASSERT_EQ(child.Wait(20000), WAIT_OBJECT_0);
    EXPECT_EQ(child.termSignal(), SIGKILL);
    // Reaped: nothing holds the pid for that image any more.
    EXPECT_FALSE(KillProcess(child.pid(), other, SIGKILL));
}

TEST(Process, SingleInstanceLockIsRefusedWhileHeldAndFreedByDeath) {
    ScopedSysroot sys;
    SingleInstanceLock mine;
    ASSERT_TRUE(mine.Acquire("ostrel"));
    Peer p;
    ASSERT_TRUE(p.ok());
    EXPECT_EQ(p.Cmd("instance ostrel"), "0 " + std::to_string(ERROR_ALREADY_EXISTS));
    EXPECT_EQ(p.Cmd("instance brandel"), "1 0");
    mine.Release();
    EXPECT_EQ(p.Cmd("instance ostrel"), "1 0");
    EXPECT_FALSE(mine.Acquire("ostrel"));
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
    p.child().Kill(SIGKILL);
    ASSERT_EQ(p.child().Wait(20000), WAIT_OBJECT_0);
    EXPECT_TRUE(mine.Acquire("ostrel"));
    EXPECT_TRUE(mine.held());

    for (const char* bad : {"", "a/b", "..", "."}) {
        SingleInstanceLock l;
        EXPECT_FALSE(l.Acquire(bad)) << bad;
        EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    }
}

// Another program's start sweeps the object folder of the lock files nobody
// holds. When that sweep falls between this process's open of its lock file
// and its lock, the file it locks has no name any more: that lock counts for
// nothing, and the copy that made the file anew is the single instance. The
// sweep leaves the folder's own lock file in place.
namespace sweep_between {
Peer* g_peer = nullptr;
std::string g_answer;
struct stat g_folderLockBefore {}, g_folderLockAfter {};
void SweepNow(const std::string& path) {
    if (!g_answer.empty()) return;  // the sweep falls once, on the first open
    const std::string folderLock = path.substr(0, path.rfind('/')) + "/.lock";
    ::lstat(folderLock.c_str(), &g_folderLockBefore);
    // A fresh process sweeps the folder at its first use, then takes the
    // lock under a file of its own.
    g_answer = g_peer->Cmd("instance ostrel");
    ::lstat(folderLock.c_str(), &g_folderLockAfter);
}
}  // namespace sweep_between

TEST(Process, ALockFileSweptBetweenItsOpenAndItsLockIsNotCounted) {
    ScopedSysroot sys;
    Peer p;
    ASSERT_TRUE(p.ok());
    sweep_between::g_peer = &p;
    SingleInstanceLock::betweenOpenAndLock = sweep_between::SweepNow;
    SingleInstanceLock mine;
    const BOOL got = mine.Acquire("ostrel");
    const DWORD error = GetLastError();
    SingleInstanceLock::betweenOpenAndLock = nullptr;
    EXPECT_EQ(sweep_between::g_answer, "1 0") << "the other copy did not take the lock";
    EXPECT_FALSE(got) << "a lock on a swept file was counted";
    EXPECT_EQ(error, ERROR_ALREADY_EXISTS);
    EXPECT_FALSE(mine.held());
    EXPECT_NE(sweep_between::g_folderLockBefore.st_ino, 0u);
    EXPECT_EQ(sweep_between::g_folderLockAfter.st_ino, sweep_between::g_folderLockBefore.st_ino)
        << "the sweep removed the folder's own lock file";
}

TEST(Clock, TickCountIsMonotonicAndSleepSleepsAtLeastTheTime) {
    const std::uint64_t t0 = GetTickCount64();
    Sleep(20);
    const std::uint64_t t1 = GetTickCount64();
    EXPECT_GE(t1 - t0, 20u);
}

TEST(Clock, LocalTimeMatchesTheCalendarClock) {
    for (int attempt = 0; attempt < 5; ++attempt) {
        const time_t before = time(nullptr);
        SYSTEMTIME st{};
        GetLocalTime(&st);
        const time_t after = time(nullptr);
        if (before != after) continue;  // a second boundary passed; read again
        tm local{};
        localtime_r(&before, &local);
        EXPECT_EQ(st.wYear, local.tm_year + 1900);
        EXPECT_EQ(st.wMonth, local.tm_mon + 1);
        EXPECT_EQ(st.wDay, local.tm_mday);
        EXPECT_EQ(st.wDayOfWeek, local.tm_wday);
        EXPECT_EQ(st.wHour, local.tm_hour);
        EXPECT_EQ(st.wMinute, local.tm_min);
        EXPECT_EQ(st.wSecond, local.tm_sec);
        EXPECT_LT(st.wMilliseconds, 1000);
        return;
    }
    FAIL() << "the second changed on every attempt";
}

TEST(StopSignal, TermIntAndHupOnlyRaiseTheFlagAndPipeIsIgnored) {
    ASSERT_TRUE(InstallStopSignalHandlers());
    ASSERT_EQ(raise(SIGPIPE), 0);  // would end the process if not ignored
    EXPECT_FALSE(StopRequested());
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
        ClearStopRequest();
        ASSERT_EQ(raise(sig), 0);
        EXPECT_TRUE(StopRequested());
        EXPECT_EQ(StopSignalNumber(), sig);
    }
}

}  // namespace
