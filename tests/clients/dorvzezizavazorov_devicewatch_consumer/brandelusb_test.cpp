// brandelusb as a process in its own installation directory and machine
// root, with drives that appear and vanish through the drive table file and
// the agent played by dw_agent_peer (the agent's own link code).
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "channels/timestamp.h"
#include "file_time_text.h"
#include "root_processes.h"
#include "lists/list_files.h"
#include "platform/kernel_objects.h"
#include "support/Shautil.h"
#include "support/record_path.h"
#include "test_env.h"
#include "tests/clients/dorvzezizavazorov_consumer/peer_process.h"

namespace fs = std::filesystem;
using kelvara_test::ReadFile;
using kelvara_test::WaitUntil;
using kelvara_test::WriteFile;
using sentry_test::PeerProcess;

namespace {

// One drive record as the agent reads it: fields after the escaping of the
// report text and the path encoding are undone.
struct Record {
    std::string stamp;
    long count = 0;
    std::string drive;
    std::set<std::vector<std::string>> entries;  // path, last write, creation, size, checksum
};

std::string Unescape(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i)
        if (!(text[i] == '\\' && i + 1 < text.size() && text[i + 1] == '%')) out += text[i];
    return out;
}

Record Parse(const std::string& text) {
    const auto f = kelvara::lists::SplitFields(text);
    Record r;
    EXPECT_GE(f.size(), 5u) << text;
    if (f.size() < 5) return r;
    EXPECT_EQ(f[0], "USB_DRIVE_INSERTED");
    r.stamp = std::string(f[1]);
    EXPECT_TRUE(IsStringTimestamp(r.stamp.c_str())) << r.stamp;
    r.count = std::stol(std::string(f[2]));
    r.drive = kelvara::DecodeRecordPath(Unescape(std::string(f[3])));
    const std::size_t entries = r.count > 0 ? static_cast<std::size_t>(r.count) : 0;
    EXPECT_EQ(f.size(), 5 + 5 * entries) << text;  // the text ends with "|"
    for (std::size_t i = 0; i < entries && 4 + 5 * i + 4 < f.size(); ++i) {
        std::vector<std::string> e;
        for (std::size_t k = 0; k < 5; ++k) e.emplace_back(f[4 + 5 * i + k]);
        e[0] = kelvara::DecodeRecordPath(Unescape(e[0]));
        r.entries.insert(e);
    }
    return r;
}

class Brandelusb : public ::testing::Test {
protected:
    kelvara_test::ScopedSysroot sysroot;
    kelvara_test::TempDir root{"kvdw"};
    std::string install, drives, fixed;

    void SetUp() override {
        install = root / "Orvane/TallowmereAgent";
        fixed = root / "c";
        fs::create_directories(install);
        fs::create_directories(fixed);
        // A copy, not a link: the agent knows its programs by /proc/PID/exe.
        fs::copy_file(kelvara_test::BinPath("brandelusb"), install + "/brandelusb");
        drives = root / "drives";
        SetDrives("");
        ASSERT_EQ(::setenv("KELVARA_DRIVES", ("@" + drives).c_str(), 1), 0);
    }
    void TearDown() override { ::unsetenv("KELVARA_DRIVES"); }

    // The machine's drives: the fixed one and `more` ("E=/x:removable;...").
    void SetDrives(const std::string& more) {
        WriteFile(drives + ".new", "C=" + fixed + ":fixed" + (more.empty() ? "" : ";" + more));
        fs::rename(drives + ".new", drives);
    }
    // A removable drive's folder with one program on it.
    std::string MakeStick(const std::string& name) {
        const std::string stick = root / name;
        fs::create_directories(stick);
        WriteFile(stick + "/" + name + ".exe", "MZ program of " + name);
        return stick;
    }

    std::unique_ptr<PeerProcess> Start(const std::string& program) {
        auto p = std::make_unique<PeerProcess>(std::vector<std::string>{program}, install);
        EXPECT_TRUE(p->child().valid());
        return p;
    }
    std::unique_ptr<PeerProcess> StartWatch() {
        auto p = Start(install + "/brandelusb");
        for (int i = 0; i < 400; ++i) {
            if (plat::Handle h = plat::OpenMutex(plat::SYNCHRONIZE, plat::FALSE, "Global\\KVMSDWM")) {
                plat::CloseHandle(h);
                return p;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        ADD_FAILURE() << "brandelusb never came up";
        return p;
    }
    std::unique_ptr<PeerProcess> StartAgent() {
        auto agent = Start(kelvara_test::TestBinPath("dw_agent_peer"));
        EXPECT_TRUE(agent->WaitLine("LINKED"));
        return agent;
    }
    static void StopAndExpectZero(plat::ChildProcess& p) {
        ASSERT_TRUE(p.Kill(SIGTERM));
        ASSERT_EQ(p.Wait(15000), plat::WAIT_OBJECT_0);
        EXPECT_EQ(p.termSignal(), 0);
        EXPECT_EQ(p.exitCode(), 0);
    }

    std::string CachePath() const { return install + "/MSDWEC.txt"; }
    std::vector<std::string> CacheLines() const {
        std::vector<std::string> lines;
        if (!fs::exists(CachePath())) return lines;
        kelvara::lists::ForEachFileLine(CachePath(), SIZE_MAX, [&](std::string_view l) {
            lines.emplace_back(l);
            return true;
        });
        return lines;
    }
    static Record NextRecord(PeerProcess& agent, int timeoutMs = 20000) {
        const std::string line = agent.WaitPrefix("RECORD:", timeoutMs);
        EXPECT_FALSE(line.empty()) << "no record reached the agent";
        return line.empty() ? Record{} : Parse(line.substr(7));
    }
};

std::vector<std::string> Expected(const std::string& path) {
    struct statx sx {};
    EXPECT_EQ(::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_ALL, &sx), 0) << path;
    const std::int64_t created = (sx.stx_mask & STATX_BTIME) ? sx.stx_btime.tv_sec : sx.stx_ctime.tv_sec;
    return {path, dw_test::LocalFileTime(sx.stx_mtime.tv_sec), dw_test::LocalFileTime(created), std::to_string(sx.stx_size),
            FileChecksumText(path.c_str())};
}

TEST_F(Brandelusb, AppearingRemovableDriveGivesOneCacheLineWithEveryExecutable) {
    const std::string stick = root / "stick";
    fs::create_directories(stick + "/tools/bin");
    const std::vector<std::string> programs = {stick + "/setup.exe", stick + "/tools/bin/run",
                                               stick + "/tools/odd|name.sh"};
    WriteFile(programs[0], "MZ setup");
    WriteFile(programs[1], std::string("\x7f" "ELF\x02\x01\x01", 7) + std::string(300000, 'x'));
    WriteFile(programs[2], "#!/bin/sh\n");
    WriteFile(stick + "/notes.txt", "no program");
    // Drives of the other types never give a record.
    const std::string cd = MakeStick("cd"), other = MakeStick("other");
    auto watch = StartWatch();
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    EXPECT_FALSE(fs::exists(CachePath()));

    SetDrives("D=" + cd + ":cdrom;E=" + stick + ":removable;F=" + other + ":fixed");
    ASSERT_TRUE(WaitUntil([&] { return !CacheLines().empty(); }, 20000));
    // Its threads show their names (each names itself as it begins).
    EXPECT_TRUE(WaitUntil([&] {
        const std::vector<std::string> threads = kelvara_test::ThreadNames(watch->child().pid());
        return std::count(threads.begin(), threads.end(), "usb-poll") == 1 &&
               std::count(threads.begin(), threads.end(), "list-copy") == 1;
    }, 20000)) << "no thread named usb-poll and one named list-copy";
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // a second poll adds nothing
    const std::vector<std::string> lines = CacheLines();
    ASSERT_EQ(lines.size(), 1u);
    const std::string raw = ReadFile(CachePath());
    EXPECT_EQ(raw.substr(raw.size() - 3), "|\r\n");
    const Record r = Parse(lines[0]);
    EXPECT_EQ(r.drive, stick);
    EXPECT_EQ(r.count, 3);
    std::set<std::vector<std::string>> want;
    for (const auto& p : programs) want.insert(Expected(p));
    EXPECT_EQ(r.entries, want);

    // A second Device Watch ends at once, with 0, and the first goes on.
    auto second = Start(install + "/brandelusb");
    ASSERT_EQ(second->child().Wait(10000), plat::WAIT_OBJECT_0);
    EXPECT_EQ(second->child().exitCode(), 0);
    EXPECT_EQ(watch->child().Wait(0), plat::WAIT_TIMEOUT);
    StopAndExpectZero(watch->child());
}

TEST_F(Brandelusb, RecordsReachTheAgentWaitWhileItIsBusyAndGoToTheCacheWhileNoneIsLinked) {
    const std::string e = MakeStick("e"), d = MakeStick("d"), f = MakeStick("f");
    auto watch = StartWatch();
    auto agent = StartAgent();

    // Busy: the record waits in the Device Watch, neither sent nor cached.
    WriteFile(install + "/AGENT_BUSY", "");
    ASSERT_TRUE(agent->WaitLine("BUSY"));
    SetDrives("E=" + e + ":removable");
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    EXPECT_TRUE(agent->WaitPrefix("RECORD:", 10).empty());
    EXPECT_FALSE(fs::exists(CachePath()));
    fs::remove(install + "/AGENT_BUSY");
    ASSERT_TRUE(agent->WaitLine("FREE"));
    Record r = NextRecord(*agent);
    EXPECT_EQ(r.drive, e);
    EXPECT_EQ(r.entries, std::set{Expected(e + "/e.exe")});

    // A drive before E moves E to another slot: only D is new.
    SetDrives("D=" + d + ":removable;E=" + e + ":removable");
    EXPECT_EQ(NextRecord(*agent).drive, d);

    // The agent goes; F arrives while none is linked and waits in the cache.
    agent->child().Kill(SIGKILL);
    agent->child().Wait(10000);
    agent.reset();
    SetDrives("D=" + d + ":removable;E=" + e + ":removable;F=" + f + ":removable");
    ASSERT_TRUE(WaitUntil([&] { return CacheLines().size() == 1; }, 20000));
    EXPECT_EQ(Parse(CacheLines()[0]).drive, f);

    // A new agent is attached with the process-id echo and gets F, then the
    // cache file is gone. E removed and inserted again is new again.
    agent = StartAgent();
    r = NextRecord(*agent);
    EXPECT_EQ(r.drive, f);
    EXPECT_EQ(r.entries, std::set{Expected(f + "/f.exe")});
    EXPECT_TRUE(WaitUntil([&] { return !fs::exists(CachePath()); }, 20000));
    SetDrives("D=" + d + ":removable;F=" + f + ":removable");
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    SetDrives("D=" + d + ":removable;E=" + e + ":removable;F=" + f + ":removable");
    EXPECT_EQ(NextRecord(*agent).drive, e);
    EXPECT_TRUE(agent->WaitPrefix("RECORD:", 1500).empty()) << "a record came twice";
    StopAndExpectZero(watch->child());
}

TEST_F(Brandelusb, RecordsPendingWhileTheAgentIsBusyGoToTheCacheAtShutdown) {
    const std::string e = MakeStick("e");
    auto watch = StartWatch();
    auto agent = StartAgent();
    WriteFile(install + "/AGENT_BUSY", "");
    ASSERT_TRUE(agent->WaitLine("BUSY"));
    SetDrives("E=" + e + ":removable");
    std::this_thread::sleep_for(std::chrono::milliseconds(2000));
    EXPECT_FALSE(fs::exists(CachePath()));
    StopAndExpectZero(watch->child());
    const std::vector<std::string> lines = CacheLines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(Parse(lines[0]).drive, e);
}

TEST_F(Brandelusb, CacheFileIsReplayedWholeWhateverItsLineEnds) {
    // Seven lines, some ended by CR LF and some by LF alone: the replay
    // offset follows the bytes read, so none is cut or sent twice.
    std::string cache;
    std::vector<std::string> drivesSent;
    for (int i = 0; i < 7; ++i) {
        drivesSent.push_back("/media/cached" + std::to_string(i));
        cache += "USB_DRIVE_INSERTED|2024-01-0" + std::to_string(i + 1) + " 10:00:00.000|0|" + drivesSent.back() +
                 "|" + (i % 2 ? "\n" : "\r\n");
    }
    WriteFile(CachePath(), cache);
    auto watch = StartWatch();
    auto agent = StartAgent();
    std::vector<std::string> got;
    for (int i = 0; i < 7; ++i) got.push_back(NextRecord(*agent).drive);
    EXPECT_EQ(got, drivesSent);
    EXPECT_TRUE(WaitUntil([&] { return !fs::exists(CachePath()); }, 20000));
    EXPECT_TRUE(agent->WaitPrefix("RECORD:", 1500).empty()) << "a cached record came twice";
    StopAndExpectZero(watch->child());
}

TEST_F(Brandelusb, AgentCommandsAreTakenAndChangeNothing) {
    const std::string e = MakeStick("e");
    auto watch = StartWatch();
    auto agent = StartAgent();
    // Each send waits for the slot the previous command left: all four go
    // through only when the Device Watch takes every one.
    kelvara_test::DropFile(install + "/AGENT_COMMAND",
                           "LOAD_WHITE_LIST|\nSET_WHITELIST_COPY|\nRESET_WHITELIST_COPY|\nLOAD_WHITE_LIST|extra|\n");
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(agent->WaitLine("SENT 0"));
    SetDrives("E=" + e + ":removable");
    EXPECT_EQ(NextRecord(*agent).drive, e);
    EXPECT_EQ(watch->child().Wait(0), plat::WAIT_TIMEOUT);
    StopAndExpectZero(watch->child());
}

TEST_F(Brandelusb, RecordsWaitWhileTheAgentReplacesTheList) {
    const std::string e = MakeStick("e");
    auto watch = StartWatch();
    auto agent = StartAgent();
    WriteFile(install + "/AGENT_LIST_COPY", "");
    ASSERT_TRUE(agent->WaitLine("COPYING"));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the watch looks every 100 ms
    SetDrives("E=" + e + ":removable");
    std::this_thread::sleep_for(std::chrono::milliseconds(2000));
    EXPECT_TRUE(agent->WaitPrefix("RECORD:", 10).empty());
    EXPECT_FALSE(fs::exists(CachePath()));
    fs::remove(install + "/AGENT_LIST_COPY");
    ASSERT_TRUE(agent->WaitLine("COPIED"));
    EXPECT_EQ(NextRecord(*agent).drive, e);
    StopAndExpectZero(watch->child());
}

// The system refuses the Device Watch every new thread (a stack limit larger
// than the address space): it says so with the reason and ends in order, as
// for any start it cannot make, never by an uncaught error.
TEST_F(Brandelusb, AThreadTheSystemRefusesEndsItInOrder) {
    plat::SpawnOptions o;
    o.workingDirectory = install;
    o.environment = {"KELVARA_LOG_DEBUG=1"};
    std::vector<std::string> argv = kelvara_test::kNoThreads;
    argv.push_back(install + "/brandelusb");
    plat::ChildProcess watch = plat::Spawn(argv, o);
    ASSERT_TRUE(watch.valid());
    ASSERT_EQ(watch.Wait(30000), plat::WAIT_OBJECT_0) << "brandelusb went on without its threads";
    EXPECT_EQ(watch.termSignal(), 0) << "ended by a signal";
    EXPECT_EQ(watch.exitCode(), 0);
    const std::string log = ReadFile(install + "/Orvane_Ridarez_Eridid_Azudev_Avadi.log");
    EXPECT_NE(log.find("Could not start SetWhiteListCopyThreadFunc! Resource temporarily unavailable"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("Zezizav Azorov Device Watch exited sucessfully!"), std::string::npos)
        << "not the orderly end:\n" << log;
}

}  // namespace
