// The real brandel deciding the new executables that appear on its fixed
// drive: quarantine files, report records for the agent (in report turns, the
// pending buffer and the cache files), the desktop program's install window
// and quarantine message, the agent's restore command and the shutdown
// announced in the control file.
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <atomic>
#include <map>
#include <optional>
#include <set>

#include "brandel_fixture.h"
#include "channels/local_channels.h"
#include "deep_folder.h"

using sentry_test::Brandel;
using sentry_test::PeerProcess;

namespace {

// Field numbers of a report record.
enum { kTime, kPath, kModified, kCreated, kSize, kSum, kQPath, kQSum, kError };

using Record = std::vector<std::string>;

class Decisions : public Brandel {
protected:
    // Expects `f` quarantined as `record` says: the quarantine file holds
    // "path|checksum", a NUL and the original bytes; the original is gone.
    void ExpectQuarantined(const Record& record, const NewFile& f) {
        EXPECT_EQ(record[kPath], f.path);
        EXPECT_EQ(record[kSize], std::to_string(f.bytes.size()));
        EXPECT_EQ(record[kSum], f.sum);
        EXPECT_EQ(record[kError], "0");
        ASSERT_EQ(record[kQPath].rfind(quarantineDir + "/KVMSB_", 0), 0u) << record[kQPath];
        EXPECT_EQ(ReadFile(record[kQPath]), f.path + "|" + f.sum + std::string(1, '\0') + f.bytes);
        EXPECT_EQ(record[kQSum], Checksum(record[kQPath]));
        EXPECT_FALSE(fs::exists(f.path));
    }

    static const Record* Find(const std::vector<Record>& records, const std::string& path) {
        for (const auto& r : records)
            if (r[kPath] == path) return &r;
        return nullptr;
    }

    // The next records the agent received, probes left out.
    static std::vector<Record> NextRecords(PeerProcess& agent) {
        for (;;) {
            const std::string line = agent.WaitPrefix("RECORD:");
            if (line.empty()) return {};
            auto records = Records(line.substr(7));
            if (!records.empty()) return records;
        }
    }
};

}  // namespace

TEST_F(Decisions, UnlistedExecutablesAreQuarantinedAndTheRestStays) {
    struct Case {
        const char* name;
        std::string head;
        bool listedWhite;
        bool listedAlt;
        bool quarantined;
    } cases[] = {
        {"prog", kElf, false, false, true},
        {"setup.exe", "MZ\x90", false, false, true},
        {"run.sh", "#!/bin/sh\n", false, false, true},
        {"tool", kElf, true, false, false},
        {"helper", "#!/usr/bin/env python3\n", false, true, false},
        {"notes.txt", "plain words, no program\n", false, false, false},
    };
    std::vector<NewFile> files, white, alt;
    for (const Case& c : cases) {
        files.push_back(Prepare(c.name, c.head));
        if (c.listedWhite) white.push_back(files.back());
        if (c.listedAlt) alt.push_back(files.back());
    }
    WriteLists(white, alt);
    std::unique_ptr<PeerProcess> desktop;
    auto sentry = StartWatching(desktop);
    for (const NewFile& f : files) Place(f);

    // The desktop program is told of each quarantine as it happens.
    std::map<std::string, Record> shown;
    while (shown.size() < 3) {
        const std::string line = desktop->WaitPrefix("GUI_QUARANTINED_FILE|");
        ASSERT_FALSE(line.empty()) << "shown " << shown.size();
        for (const auto& r : Records(line.substr(std::string("GUI_QUARANTINED_FILE|").size()))) shown[r[kPath]] = r;
    }
    // Records that wait for an agent are all kept, in the stand-alone cache
    // at the latest when the sentry stops.
    StopAndExpectZero(sentry->child());
    const auto records = StandAloneRecords();
    EXPECT_EQ(records.size(), 3u);
    for (std::size_t i = 0; i < files.size(); ++i) {
        const NewFile& f = files[i];
        const Record* record = Find(records, f.path);
        if (!cases[i].quarantined) {
            EXPECT_EQ(record, nullptr) << f.path;
            EXPECT_EQ(ReadFile(f.path), f.bytes) << f.path;
            continue;
        }
        ASSERT_NE(record, nullptr) << f.path;
        ExpectQuarantined(*record, f);
        EXPECT_EQ(Record(shown[f.path].begin() + 1, shown[f.path].end()), Record(record->begin() + 1, record->end()));
    }
}

// The agent's list load can arrive before the copy watch has closed the list
// that the agent is replacing: the load waits for that close, so the list is
// open afterwards and new executables are decided.
TEST_F(Decisions, ListLoadWaitsForTheCloseThatTheCopyWatchOwes) {
    const NewFile listed = Prepare("listed", kElf), unlisted = Prepare("unlisted", kElf);
    WriteLists({listed}, {});
    std::unique_ptr<PeerProcess> agent, desktop;
    auto sentry = StartLinked(agent, desktop);
    // The closed mutex is held first: the watch that sees the copy mutex
    // held waits inside its close.
    WriteFile(install + "/AGENT_LIST_CLOSED", "");
    ASSERT_TRUE(agent->WaitLine("CLOSED HELD"));
    WriteFile(install + "/AGENT_LIST_COPY", "");
    ASSERT_TRUE(agent->WaitLine("COPY HELD"));
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    Drop(install + "/AGENT_COMMAND", "LOAD_WHITE_LIST|");
    ASSERT_TRUE(agent->WaitLine("SENT"));
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    fs::remove(install + "/AGENT_LIST_CLOSED");
    ASSERT_TRUE(agent->WaitLine("CLOSED FREE"));
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    fs::remove(install + "/AGENT_LIST_COPY");
    ASSERT_TRUE(agent->WaitLine("COPY FREE"));

    Place(listed);
    Place(unlisted);
    EXPECT_TRUE(WaitUntil([&] { return !fs::exists(unlisted.path); }, 20000)) << "the list stayed closed";
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_TRUE(fs::exists(listed.path));
}

TEST_F(Decisions, ReportOnlyDefaultKeepsTheFileAndReportsIt) {
    const NewFile listed = Prepare("listed", kElf), f = Prepare("new.bin", kElf);
    WriteLists({listed}, {});
    std::unique_ptr<PeerProcess> desktop;
    auto sentry = StartWatching(desktop);
    // Switched to report only, and kept so for the next start.
    Drop(install + "/DESKTOP_COMMAND", "DISABLE_WHITELIST|");
    ASSERT_TRUE(desktop->WaitLine("DISABLE_WHITELIST|0|"));
    EXPECT_EQ(ReadFile(install + "/malware_sentry_config.ini"), "QUARANTINE_DEFAULT=0\r\n");
    const auto quarantinedBefore = std::distance(fs::directory_iterator(quarantineDir), fs::directory_iterator());
    Place(f);
    ASSERT_TRUE(WaitUntil([&] { return StandAloneRecords().size() == 1; }));
    const Record r = StandAloneRecords()[0];
    EXPECT_EQ(r[kPath], f.path);
    EXPECT_EQ(r[kSum], f.sum);
    EXPECT_EQ(Record(r.begin() + kQPath, r.end()), (Record{"NOT_QUARANTINED", "NONE", "0"}));
    EXPECT_EQ(ReadFile(f.path), f.bytes);
    EXPECT_EQ(std::distance(fs::directory_iterator(quarantineDir), fs::directory_iterator()), quarantinedBefore);
    StopAndExpectZero(sentry->child());
}

TEST_F(Decisions, DesktopInstallWindowAddsNewExecutablesToTheTemporaryList) {
    const NewFile listed = Prepare("listed", kElf), installed = Prepare("installed.bin", kElf),
                  later = Prepare("later.bin", "MZ");
    WriteLists({listed}, {listed});
    const std::string alt = install + "/agent_alt_whitelist.orv";
    std::unique_ptr<PeerProcess> desktop;
    auto sentry = StartWatching(desktop);

    Drop(install + "/DESKTOP_COMMAND", "ENABLE_AUTO_UPDATE_WHITELIST|");
    ASSERT_TRUE(desktop->WaitLine("ENABLE_AUTO_UPDATE_WHITELIST|0|"));
    Place(installed);
    ASSERT_TRUE(WaitUntil([&] { return StandAloneRecords().size() == 1; }));
    EXPECT_EQ(StandAloneRecords()[0][kQPath], "NOT_QUARANTINED");
    EXPECT_EQ(ReadFile(installed.path), installed.bytes);
    EXPECT_NE(ReadFile(alt).find(installed.path + "|" + installed.sum + "|"), std::string::npos);

    // Closed again: the next new executable is quarantined, and the window's
    // batch-close record waits for the agent (saved when the sentry stops).
    Drop(install + "/DESKTOP_COMMAND", "DISABLE_AUTO_UPDATE_WHITELIST|");
    ASSERT_TRUE(desktop->WaitLine("DISABLE_AUTO_UPDATE_WHITELIST|0|"));
    Place(later);
    ASSERT_TRUE(WaitUntil([&] { return StandAloneRecords().size() == 2; }));
    EXPECT_FALSE(fs::exists(later.path));
    StopAndExpectZero(sentry->child());
    const auto records = StandAloneRecords();
    ASSERT_EQ(records.size(), 3u);
    const Record* close = Find(records, "C:/InstallationCompleted.exe");
    ASSERT_NE(close, nullptr);
    EXPECT_EQ((*close)[kSum], std::string(40, '0'));
    EXPECT_EQ((*close)[kQPath], "NOT_QUARANTINED");
}

TEST_F(Decisions, RecordsReachTheAgentAndWaitWhileItIsBusyNoneLost) {
    const NewFile first = Prepare("first.bin", kElf);
    std::vector<NewFile> burst;
    for (int i = 0; i < 50; ++i)
        burst.push_back(Prepare("a-rather-long-name-for-a-new-executable-number-" + std::to_string(i), kElf));
    WriteLists({Prepare("listed", kElf)}, {});
    std::unique_ptr<PeerProcess> agent, desktop;
    auto sentry = StartLinked(agent, desktop);

    Place(first);
    const auto records = NextRecords(*agent);
    ASSERT_EQ(records.size(), 1u);
    ExpectQuarantined(records[0], first);

    // The agent holds its busy mutex: records wait in the pending buffer and
    // its overflow file, then all arrive once the agent is free again.
    Drop(install + "/AGENT_BUSY", "");
    ASSERT_TRUE(agent->WaitLine("BUSY"));
    for (const NewFile& f : burst) Place(f);
    ASSERT_TRUE(WaitUntil([&] {
        for (const NewFile& f : burst)
            if (fs::exists(f.path)) return false;
        return true;
    }));
    EXPECT_TRUE(fs::exists(install + "/MSBUFF.txt"));
    fs::remove(install + "/AGENT_BUSY");
    std::set<std::string> seen;
    while (seen.size() < burst.size()) {
        const auto more = NextRecords(*agent);
        ASSERT_FALSE(more.empty()) << "received " << seen.size() << " of " << burst.size();
        for (const auto& r : more) EXPECT_TRUE(seen.insert(r[kPath]).second) << r[kPath];
    }
    std::set<std::string> expected;
    for (const NewFile& f : burst) expected.insert(f.path);
    EXPECT_EQ(seen, expected);
    EXPECT_TRUE(WaitUntil([&] { return !fs::exists(install + "/MSBUFF.txt"); }));
    StopAndExpectZero(sentry->child());
}

TEST_F(Decisions, UnquarantineCommandRestoresTheFile) {
    const NewFile f = Prepare("wanted.bin", kElf);
    const NewFile listed = Prepare("listed", kElf);
    WriteLists({listed}, {});
    std::unique_ptr<PeerProcess> agent, desktop;
    auto sentry = StartLinked(agent, desktop);
    Place(f);
    const auto records = NextRecords(*agent);
    ASSERT_EQ(records.size(), 1u);
    const Record& r = records[0];
    ASSERT_FALSE(fs::exists(f.path));
    // A restore comes with the file authorized; otherwise the restored copy
    // is a new unlisted executable and goes straight back to quarantine.
    Drop(install + "/agent_whitelist.txt", ListLine(listed) + ListLine(f));
    Drop(install + "/AGENT_COMMAND", "LOAD_WHITE_LIST|");
    ASSERT_TRUE(agent->WaitLine("SENT"));
    Drop(install + "/AGENT_COMMAND",
         "UNQUARANTINE_FILE|" + r[kQPath] + "|" + r[kQSum] + "|" + r[kPath] + "|" + r[kSum] + "|");
    ASSERT_TRUE(agent->WaitLine("SENT"));
    ASSERT_TRUE(WaitUntil([&] { return fs::exists(f.path) && !fs::exists(r[kQPath]); }));
    EXPECT_EQ(ReadFile(f.path), f.bytes);
    StopAndExpectZero(sentry->child());
}

TEST_F(Decisions, StandAloneRecordsAreReplayedToTheNextAgent) {
    const NewFile f = Prepare("offline.bin", kElf);
    WriteLists({Prepare("listed", kElf)}, {});
    std::unique_ptr<PeerProcess> desktop;
    auto sentry = StartWatching(desktop);
    Place(f);
    ASSERT_TRUE(WaitUntil([&] { return StandAloneRecords().size() == 1; }));

    auto agent = StartPeer({"agent", PidFile(sentry->child())});
    ASSERT_TRUE(agent->WaitLine("VERIFIED"));
    const auto records = NextRecords(*agent);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0][kPath], f.path);
    EXPECT_TRUE(WaitUntil([&] { return !fs::exists(install + "/MSEC.txt"); }));
    StopAndExpectZero(sentry->child());
}

TEST_F(Decisions, ShutdownAnnouncedInTheControlFileEndsTheStandAloneSentry) {
    auto sentry = StartBrandel();
    ASSERT_TRUE(WaitSentryUp(sentry->child()));
    // A plain stop of the agent's service is no reason to stop.
    Drop(install + "/ostrelsvc_ctrl", "s");
    EXPECT_EQ(sentry->child().Wait(1500), plat::WAIT_TIMEOUT);
    Drop(install + "/ostrelsvc_ctrl", "t\n");
    ASSERT_EQ(sentry->child().Wait(15000), plat::WAIT_OBJECT_0);
    EXPECT_EQ(sentry->child().exitCode(), 0);
    EXPECT_TRUE(fs::exists(install + "/ostrelsvc_ctrl"));  // never removed during the loop
}

// A folder on the way to a new executable swapped for a link between its
// write and its decision: nothing outside the drive is touched. The writer
// holds the file open until the swap, so it is never stable before it.
TEST_F(Decisions, AFolderSwappedForALinkNeverLeadsOutsideTheDrive) {
    const std::string outside = root / "outside";
    fs::create_directories(outside);
    fs::create_directories(drive + "sub");
    const NewFile f = Prepare("sub/x", kElf);
    WriteFile(outside + "/x", f.bytes);
    WriteLists({Prepare("listed", kElf)}, {});
    std::unique_ptr<PeerProcess> desktop;
    auto sentry = StartWatching(desktop);

    {
        std::ofstream writer(f.path, std::ios::binary);
        writer << f.bytes << std::flush;
        std::this_thread::sleep_for(std::chrono::milliseconds(600));  // seen and queued while written
        fs::rename(drive + "sub", drive + "sub_old");
        fs::create_directory_symlink(outside, drive + "sub");
    }
    // Decisions go on past it; the file outside is still there, unquarantined.
    WaitDeciding();
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_EQ(ReadFile(outside + "/x"), f.bytes);
    for (const auto& e : fs::directory_iterator(quarantineDir))
        EXPECT_EQ(ReadFile(e.path()).find(outside), std::string::npos) << e.path();
    StopAndExpectZero(sentry->child());
    for (const auto& r : StandAloneRecords()) EXPECT_EQ(r[kPath].find(outside), std::string::npos) << r[kPath];
}

// A restore through a folder swapped for a link writes nothing there; a
// restore in place gives the file back its owner and mode.
TEST_F(Decisions, RestoreRefusesALinkedFolderAndKeepsOwnerAndMode) {
    const NewFile f = Prepare("rsub/tool", kElf);
    const NewFile listed = Prepare("listed", kElf);
    WriteLists({listed}, {});
    std::unique_ptr<PeerProcess> agent, desktop;
    auto sentry = StartLinked(agent, desktop);
    // Staged with its owner and mode, then moved onto the drive whole.
    const uid_t uid = ::geteuid() == 0 ? 4321 : ::geteuid();
    const gid_t gid = ::geteuid() == 0 ? 8765 : ::getegid();
    const std::string staged = root / "staged-tool";
    WriteFile(staged, f.bytes);
    ASSERT_EQ(::chown(staged.c_str(), uid, gid), 0);
    ASSERT_EQ(::chmod(staged.c_str(), 0750), 0);
    fs::create_directories(drive + "rsub");
    fs::rename(staged, f.path);
    const auto records = NextRecords(*agent);
    ASSERT_EQ(records.size(), 1u);
    const Record r = records[0];
    ASSERT_FALSE(fs::exists(f.path));
    Drop(install + "/agent_whitelist.txt", ListLine(listed) + ListLine(f));
    Drop(install + "/AGENT_COMMAND", "LOAD_WHITE_LIST|");
    ASSERT_TRUE(agent->WaitLine("SENT"));
    const std::string restore =
        "UNQUARANTINE_FILE|" + r[kQPath] + "|" + r[kQSum] + "|" + r[kPath] + "|" + r[kSum] + "|";

    const std::string planted = root / "cron.d";
    fs::create_directories(planted);
    fs::remove(drive + "rsub");
    fs::create_directory_symlink(planted, drive + "rsub");
    Drop(install + "/AGENT_COMMAND", restore);
    ASSERT_TRUE(agent->WaitLine("SENT"));
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_TRUE(fs::is_empty(planted));
    EXPECT_TRUE(fs::exists(r[kQPath]));

    fs::remove(drive + "rsub");
    fs::create_directories(drive + "rsub");
    Drop(install + "/AGENT_COMMAND", restore);
    ASSERT_TRUE(agent->WaitLine("SENT"));
    ASSERT_TRUE(WaitUntil([&] { return fs::exists(f.path) && !fs::exists(r[kQPath]); }));
    EXPECT_EQ(ReadFile(f.path), f.bytes);
    struct stat st {};
    ASSERT_EQ(::stat(f.path.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, uid);
    EXPECT_EQ(st.st_gid, gid);
    EXPECT_EQ(st.st_mode & 07777, 0750u);
    StopAndExpectZero(sentry->child());
}

// A quarantine copy cut short by an earlier end is removed at start and its
// original judged again.
TEST_F(Decisions, UnfinishedQuarantineCopyIsRemovedAndItsOriginalJudgedAgain) {
    const NewFile f = Prepare("left.bin", kElf);
    Place(f);
    WriteLists({Prepare("listed", kElf)}, {});
    fs::create_directories(quarantineDir);
    const std::string part = quarantineDir + "/.KVMSB_part_99_0";
    WriteFile(part, f.path + "|" + f.sum + std::string(1, '\0') + f.bytes.substr(0, 3));
    std::unique_ptr<PeerProcess> desktop;
    auto sentry = StartWatching(desktop);
    EXPECT_FALSE(fs::exists(part));
    ASSERT_TRUE(WaitUntil([&] { return !fs::exists(f.path); }));
    StopAndExpectZero(sentry->child());
    const auto records = StandAloneRecords();
    const Record* record = Find(records, f.path);
    ASSERT_NE(record, nullptr);
    ExpectQuarantined(*record, f);
}


namespace {

// "%04d-%02d-%02d  %02d:%02d:%02d" in local time, as records give file times.
std::string LocalFileTime(time_t t) {
    struct tm local {};
    localtime_r(&t, &local);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d  %02d:%02d:%02d", local.tm_year + 1900, local.tm_mon + 1,
                  local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    return buf;
}

}  // namespace

// Each record names exactly one file, escaped so the agent can tell the
// fields apart; its two times are the file's own; and a restore built from
// the record's fields finds the file.
TEST_F(Decisions, RecordsNameOneFileWithItsTimesAndARestoreFromThemFindsIt) {
    const NewFile listed = Prepare("listed", kElf);
    WriteLists({listed}, {});
    std::unique_ptr<PeerProcess> agent, desktop;
    auto sentry = StartLinked(agent, desktop);
    struct Case {
        std::string name;
        std::string reported;  // the path field after the drive root
    } cases[] = {
        {"x\\..\\..\\etc\\shadow", "x\\%5C..\\%5C..\\%5Cetc\\%5Cshadow"},
        {"100%|a", "100\\%25\\%7Ca"},
    };
    struct tm old {};
    old.tm_year = 101, old.tm_mon = 1, old.tm_mday = 3, old.tm_hour = 4, old.tm_min = 5, old.tm_sec = 6;
    old.tm_isdst = -1;
    const time_t modified = mktime(&old);
    for (const Case& c : cases) {
        const NewFile f = Prepare(c.name, kElf);
        // Staged with an old last write, moved onto the drive whole.
        const std::string staged = root / "staged";
        WriteFile(staged, f.bytes);
        const struct timespec times[2] = {{modified, 0}, {modified, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, staged.c_str(), times, 0), 0);
        struct statx sx {};
        ASSERT_EQ(::statx(AT_FDCWD, staged.c_str(), 0, STATX_BTIME, &sx), 0);
        fs::rename(staged, f.path);
        const auto records = NextRecords(*agent);
        ASSERT_EQ(records.size(), 1u) << c.name;
        const Record r = records[0];
        EXPECT_EQ(r[kPath], drive + c.reported);
        EXPECT_EQ(r[kModified], LocalFileTime(modified)) << c.name;
        if (sx.stx_mask & STATX_BTIME) {
            EXPECT_EQ(r[kCreated], LocalFileTime(sx.stx_btime.tv_sec)) << c.name;
        } else {
            EXPECT_NE(r[kCreated], r[kModified]) << c.name;
        }
        EXPECT_EQ(r[kSum], f.sum);
        ASSERT_FALSE(fs::exists(f.path)) << c.name;

        Drop(install + "/agent_whitelist.txt", ListLine(listed) + ListLine(f));
        Drop(install + "/AGENT_COMMAND", "LOAD_WHITE_LIST|");
        ASSERT_TRUE(agent->WaitLine("SENT"));
        Drop(install + "/AGENT_COMMAND",
             "UNQUARANTINE_FILE|" + r[kQPath] + "|" + r[kQSum] + "|" + r[kPath] + "|" + r[kSum] + "|");
        ASSERT_TRUE(agent->WaitLine("SENT"));
        ASSERT_TRUE(WaitUntil([&] { return fs::exists(f.path); })) << c.name;
        EXPECT_EQ(ReadFile(f.path), f.bytes) << c.name;
    }
    StopAndExpectZero(sentry->child());
}

// A folder named like the recycle bin below the drive root hides nothing;
// the drive's writability probe never writes through a link planted at its
// name.
TEST_F(Decisions, RecycleFolderNameHidesNothingAndTheProbeFollowsNoLink) {
    const std::string victim = root / "victim";
    WriteFile(victim, "keep me");
    ASSERT_EQ(::symlink(victim.c_str(), (drive + "kv_myfile.txt").c_str()), 0);
    const NewFile hidden = Prepare("x/Recycler/evil", kElf);
    fs::create_directories(drive + "x/Recycler");
    WriteLists({Prepare("listed", kElf)}, {});
    std::unique_ptr<PeerProcess> desktop;
    auto sentry = StartWatching(desktop);
    EXPECT_EQ(ReadFile(victim), "keep me");
    EXPECT_TRUE(fs::is_symlink(drive + "kv_myfile.txt"));
    Place(hidden);
    EXPECT_TRUE(WaitUntil([&] { return !fs::exists(hidden.path); }));
    StopAndExpectZero(sentry->child());
}

namespace {

long ResidentKb(int pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

}  // namespace

// Only a small regular file is read as the control file: a pipe, a link or a
// huge file there neither blocks nor bloats the loop, which still obeys the
// real file once it comes.
TEST_F(Decisions, ControlFileIsReadOnlyWhenItIsASmallRegularFile) {
    const std::string ctrl = install + "/ostrelsvc_ctrl";
    const std::string shutdownWord = root / "word";
    WriteFile(shutdownWord, "t\n");
    struct Case {
        const char* name;
        std::function<void()> plant;
    } cases[] = {
        {"pipe", [&] { ASSERT_EQ(::mkfifo(ctrl.c_str(), 0600), 0); }},
        {"link to an endless device", [&] { ASSERT_EQ(::symlink("/dev/zero", ctrl.c_str()), 0); }},
        {"link to a shutdown word", [&] { ASSERT_EQ(::symlink(shutdownWord.c_str(), ctrl.c_str()), 0); }},
        {"200 MB file", [&] {
             WriteFile(ctrl, "t\n");
             fs::resize_file(ctrl, 200u << 20);
         }},
    };
    for (const Case& c : cases) {
        fs::remove(ctrl);
        auto sentry = StartBrandel();
        ASSERT_TRUE(WaitSentryUp(sentry->child())) << c.name;
        c.plant();
        EXPECT_EQ(sentry->child().Wait(2000), plat::WAIT_TIMEOUT) << c.name;
        EXPECT_LT(ResidentKb(sentry->child().pid()), 100 * 1024) << c.name;
        Drop(ctrl, "t\n");
        ASSERT_EQ(sentry->child().Wait(15000), plat::WAIT_OBJECT_0) << c.name;
        EXPECT_EQ(sentry->child().exitCode(), 0) << c.name;
    }
}

// The desktop program's updaters command installs only its own staging file;
// naming another file of the installation directory moves nothing.
TEST_F(Decisions, UpdatersCommandTakesOnlyTheDesktopStagingFile) {
    WriteLists({Prepare("listed", kElf)}, {});
    const std::string list = install + "/agent_whitelist.txt";
    const std::string listBytes = ReadFile(list);
    std::unique_ptr<PeerProcess> desktop;
    auto sentry = StartWatching(desktop);
    for (const std::string& other : {list, install + "/malware_sentry_config.ini", install + "/other_new.ini"}) {
        if (!fs::exists(other)) WriteFile(other, "App|app.bin|/opt/app\r\n");
        const std::string before = ReadFile(other);
        Drop(install + "/DESKTOP_COMMAND", "LOAD_SOFTWARE_UPDATERS|" + other + "|");
        ASSERT_TRUE(desktop->WaitLine("LOAD_SOFTWARE_UPDATERS|1|")) << other;
        EXPECT_EQ(ReadFile(other), before) << other;
    }
    EXPECT_EQ(ReadFile(list), listBytes);
    EXPECT_FALSE(fs::exists(install + "/ms_software_updaters.ini"));

    const std::string staged = install + "/ms_base_software_updaters_new.ini";
    WriteFile(staged, "App|app.bin|/opt/app\r\n");
    Drop(install + "/DESKTOP_COMMAND", "LOAD_SOFTWARE_UPDATERS|" + staged + "|");
    ASSERT_TRUE(desktop->WaitLine("LOAD_SOFTWARE_UPDATERS|0|"));
    EXPECT_EQ(ReadFile(install + "/ms_software_updaters.ini"), "App|app.bin|/opt/app\r\n");
    EXPECT_FALSE(fs::exists(staged));
    StopAndExpectZero(sentry->child());
}

// A list rewritten in place while it is loaded and looked up, even with
// its size and time put back, costs at most a load or a lookup, never the
// sentry.
TEST_F(Decisions, ListShrunkInPlaceWhileLoadedCrashesNothing) {
    std::vector<NewFile> fresh;
    for (int i = 0; i < 20; ++i) fresh.push_back(Prepare("fresh-" + std::to_string(i), kElf));
    WriteLists(fresh, {});
    const std::string list = install + "/agent_whitelist.txt";
    std::string bytes = ReadFile(list);
    for (int i = 0; bytes.size() < (16u << 20); ++i)
        bytes += "/opt/filler/" + std::to_string(i) + "|" + std::string(40, 'A' + i % 6) + "|10|2024-01-01 00:00:00.000\r\n";
    WriteFile(list, bytes);
    struct stat st {};
    ASSERT_EQ(::stat(list.c_str(), &st), 0);
    std::unique_ptr<PeerProcess> desktop;
    auto sentry = StartWatching(desktop);

    std::atomic<bool> stop{false};
    std::thread shrinker([&] {
        const timespec times[2] = {st.st_atim, st.st_mtim};
        while (!stop) {
            const int fd = ::open(list.c_str(), O_WRONLY | O_TRUNC);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            if (fd >= 0) {
                (void)!::write(fd, bytes.data(), bytes.size());
                ::close(fd);
            }
            ::utimensat(AT_FDCWD, list.c_str(), times, 0);
        }
    });
    // Each completed list edit loads the list again.
    for (int i = 0; i < 15 && sentry->child().Wait(0) == plat::WAIT_TIMEOUT; ++i) {
        Drop(install + "/DESKTOP_COMMAND", "DELETE_FROM_WHITELIST_COMPLETED|");
        desktop->WaitPrefix("DELETE_FROM_WHITELIST_COMPLETED|", 5000);
        Place(fresh[static_cast<std::size_t>(i)]);
    }
    stop = true;
    shrinker.join();
    ASSERT_EQ(sentry->child().Wait(0), plat::WAIT_TIMEOUT) << "signal " << sentry->child().termSignal();
    StopAndExpectZero(sentry->child());
}

// A white list that cannot be used ends the sentry, and it says why.
TEST_F(Decisions, UnusableWhiteListEndsTheSentryWithAReason) {
    const std::string list = install + "/agent_whitelist.txt";
    struct Case {
        const char* name;
        std::string bytes;
    } cases[] = {
        {"empty", ""},
        {"one 10 MB line", std::string(10u << 20, 'A') + "|" + std::string(40, 'B') + "|1|2024-01-01 00:00:00.000\r\n"},
    };
    for (const Case& c : cases) {
        WriteFile(list, c.bytes);
        PeerProcess sentry({BinPath("brandel")}, install, /*withStderr=*/true);
        ASSERT_EQ(sentry.child().Wait(20000), plat::WAIT_OBJECT_0) << c.name;
        EXPECT_EQ(sentry.child().exitCode(), 0) << c.name;
        EXPECT_FALSE(sentry.WaitPrefix("brandel: White list index could not be loaded", 2000).empty()) << c.name;
    }
}

// While no Blocker reads its cache copy, the copy keeps the newest records
// only.
TEST_F(Decisions, BlockerCacheCopyKeepsTheNewestRecordsOnly) {
    const std::string copy = install + "/MSTOMB_CACHE_CPY.txt";
    std::string old;
    for (int i = 0; i < 6000; ++i) old += "1|/old/" + std::to_string(i) + "|" + std::string(40, 'A') + "|END_MSG|\r\n";
    WriteFile(copy, old);
    WriteLists({Prepare("listed", kElf)}, {});
    std::unique_ptr<PeerProcess> desktop;
    auto sentry = StartWatching(desktop);  // its probes fill the Blocker's slot
    const NewFile f = Prepare("last.bin", kElf);
    Place(f);
    ASSERT_TRUE(WaitUntil([&] { return ReadFile(copy).find(f.path) != std::string::npos; }));
    StopAndExpectZero(sentry->child());
    const std::string text = ReadFile(copy);
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 5000);
    EXPECT_EQ(text.find("/old/0|"), std::string::npos);
    EXPECT_NE(text.find("/old/5999|"), std::string::npos);
}

// New executables that appear while a desktop list edit holds the white
// index closed wait for it and are judged once it is back.
TEST_F(Decisions, ExecutablesSeenWhileTheIndexIsClosedAreJudgedAfterwards) {
    WriteLists({Prepare("listed", kElf)}, {});
    std::unique_ptr<PeerProcess> desktop;
    auto sentry = StartWatching(desktop);
    Drop(install + "/DESKTOP_COMMAND", "DELETE_FROM_WHITELIST|");
    ASSERT_TRUE(desktop->WaitLine("DELETE_FROM_WHITELIST|0|"));
    const NewFile f = Prepare("during-edit.bin", kElf);
    Place(f);
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_EQ(ReadFile(f.path), f.bytes);  // no decision without the index
    Drop(install + "/DESKTOP_COMMAND", "DELETE_FROM_WHITELIST_COMPLETED|");
    ASSERT_TRUE(desktop->WaitLine("DELETE_FROM_WHITELIST_COMPLETED|0|"));
    EXPECT_TRUE(WaitUntil([&] { return !fs::exists(f.path); }));
    StopAndExpectZero(sentry->child());
    const auto records = StandAloneRecords();
    const Record* record = Find(records, f.path);
    ASSERT_NE(record, nullptr);
    ExpectQuarantined(*record, f);
}

// A replay of the stand-alone cache cut short, by an agent that goes away
// and by one that turns busy, skips no record: each arrives at the end.
TEST_F(Decisions, ReplayCutShortSkipsNoRecord) {
    std::set<std::string> expected;
    std::string cache;
    for (int i = 0; i < 600; ++i) {
        const std::string path = "/replayed/file-" + std::to_string(i);
        expected.insert(path);
        cache += "2024-01-02 03:04:05.006|" + path + "|2024-01-01  00:00:00|2024-01-01  00:00:00|10|" +
                 std::string(40, 'C') + "|NOT_QUARANTINED|NONE|0|\r\n";
    }
    WriteFile(install + "/MSEC.txt", cache);
    auto sentry = StartBrandel();
    ASSERT_TRUE(WaitSentryUp(sentry->child()));
    std::set<std::string> seen;
    auto collect = [&](PeerProcess& agent, std::size_t until) {
        while (seen.size() < until) {
            const std::string line = agent.WaitPrefix("RECORD:");
            if (line.empty()) return false;
            for (const auto& r : Records(line.substr(7))) seen.insert(r[kPath]);
        }
        return true;
    };
    auto agent = StartPeer({"agent", PidFile(sentry->child())});
    ASSERT_TRUE(agent->WaitLine("VERIFIED"));
    ASSERT_TRUE(collect(*agent, 150));
    // It goes away between two reads: what it took before counts as delivered.
    Drop(install + "/AGENT_PAUSE", "");
    bool paused = false;
    ASSERT_TRUE(WaitUntil([&] {
        for (const std::string& line : agent->TakeLines(50)) {
            if (line.rfind("RECORD:", 0) == 0)
                for (const auto& r : Records(line.substr(7))) seen.insert(r[kPath]);
            paused = paused || line == "PAUSED";
        }
        return paused;
    })) << "the agent never paused";
    Kill(*agent);
    fs::remove(install + "/AGENT_PAUSE");
    ASSERT_TRUE(WaitObjectGone("Global\\KVASMMS"));

    auto next = StartPeer({"agent", PidFile(sentry->child())});
    ASSERT_TRUE(next->WaitLine("VERIFIED"));
    ASSERT_TRUE(collect(*next, 300));
    Drop(install + "/AGENT_BUSY", "");
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    fs::remove(install + "/AGENT_BUSY");
    EXPECT_TRUE(collect(*next, expected.size())) << "received " << seen.size() << " of " << expected.size();
    std::string missing;
    for (const auto& p : expected)
        if (!seen.count(p)) missing += p + " ";
    EXPECT_EQ(missing, "");
    EXPECT_TRUE(WaitUntil([&] { return !fs::exists(install + "/MSEC.txt"); }));
    StopAndExpectZero(sentry->child());
}

// A sentry killed inside a report turn leaves the report slot's writer
// semaphore taken, and the running agent keeps the slot alive. The next
// sentry brings the slot back: its records reach the same agent.
TEST_F(Decisions, ReportsReachTheSameAgentAfterAKillInsideAReportTurn) {
    const NewFile after = Prepare("after-restart.bin", kElf);
    WriteLists({Prepare("listed", kElf)}, {});
    std::unique_ptr<PeerProcess> agent, desktop;
    auto sentry = StartLinked(agent, desktop);
    {
        // What a sentry killed inside its turn holds. Taken while the sentry
        // still runs (a turn it is in always ends, freeing the writer once
        // the agent reads), then the sentry is killed: killed first, it
        // could die holding the writer itself, and this would wait forever.
        kelvara::SlotChannel slot;
        ASSERT_EQ(slot.Open(kelvara::names::kZezizavAzorovToAgent), 1);
        ASSERT_TRUE(slot.AcquireWriter(60000)) << "the agent never freed the report slot";
        Kill(*sentry);
        slot.Close();
    }

    auto next = StartBrandel();
    ASSERT_TRUE(WaitSentryUp(next->child()));
    Drop(install + "/AGENT_COMMAND", "LOAD_WHITE_LIST|");
    ASSERT_TRUE(agent->WaitLine("SENT"));
    WaitDeciding();
    Place(after);
    const auto records = NextRecords(*agent);
    ASSERT_EQ(records.size(), 1u);
    ExpectQuarantined(records[0], after);
    StopAndExpectZero(next->child());
}

namespace {

// The drive as a plain folder (watched by inotify), or as a filesystem of
// its own mounted in a private mount namespace, which brandel inherits
// (watched by fanotify when run as root).
class DeepDecisions : public Decisions, public ::testing::WithParamInterface<bool> {
protected:
    void SetUp() override {
        Decisions::SetUp();
        if (!GetParam()) return;
        if (::geteuid() != 0) GTEST_SKIP() << "a filesystem of its own needs root";
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            GTEST_SKIP() << "no private mount namespace in this sandbox";
        ASSERT_EQ(::mount("kvdeep", drive.c_str(), "tmpfs", 0, "size=64m"), 0) << std::strerror(errno);
        mounted_ = true;
    }
    void TearDown() override {
        if (mounted_) ::umount2(drive.c_str(), MNT_DETACH);
    }
    bool mounted_ = false;
};

}  // namespace

// An executable deeper than the kernel takes in one path is judged like any
// other: unlisted, it is quarantined and its record names the whole path;
// listed (the lists match by checksum), it stays.
TEST_P(DeepDecisions, ExecutableDeeperThanAPathIsJudged) {
    const NewFile unlisted = Prepare("deep-unlisted", kElf);
    const NewFile listed = Prepare("deep-listed", kElf);
    WriteLists({Prepare("listed", kElf), listed}, {});
    std::unique_ptr<PeerProcess> desktop;
    auto sentry = StartWatching(desktop);

    const kelvara_test::DeepFolder deep(drive);
    ASSERT_TRUE(deep.ok());
    deep.Write("deep-listed", listed.bytes);
    deep.Write("deep-unlisted", unlisted.bytes);
    ASSERT_TRUE(WaitUntil([&] { return !deep.Read("deep-unlisted"); })) << "never quarantined";
    WaitDeciding();  // the listed one came first and is decided by now
    EXPECT_EQ(deep.Read("deep-listed"), listed.bytes);
    StopAndExpectZero(sentry->child());

    const auto records = StandAloneRecords();
    ASSERT_EQ(records.size(), 1u);
    const Record& r = records[0];
    const std::string path = deep.Path("deep-unlisted");
    EXPECT_EQ(r[kPath], kelvara::EncodeRecordPath(path));
    EXPECT_EQ(r[kSum], unlisted.sum);
    EXPECT_EQ(r[kError], "0");
    EXPECT_EQ(ReadFile(r[kQPath]), path + "|" + unlisted.sum + std::string(1, '\0') + unlisted.bytes);
}

INSTANTIATE_TEST_SUITE_P(Drives, DeepDecisions, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? std::string("OwnFilesystem") : std::string("Folder"); });

// A program the Blocker killed is judged by the drive table of brandel's
// start, whatever the table says by now. The case that tells them apart: a
// black-listed program whose checksum the temporary list holds stays on a
// fixed drive and is quarantined from any other.
TEST_F(Decisions, BlockerRecordsAreJudgedByTheDrivesOfTheStart) {
    struct Case {
        char letter;
        const char* atStart;
        const char* later;  // null: gone from the table
        bool quarantined;
    } cases[] = {
        {'C', "fixed", "removable", false},
        {'D', "fixed", nullptr, false},
        {'E', "removable", "fixed", true},
    };
    const std::string table = root / "drives";
    std::string start, later, black;
    std::vector<NewFile> killed;
    for (const Case& c : cases) {
        const std::string dir = root / std::string(1, static_cast<char>(std::tolower(c.letter))) + "/";
        fs::create_directories(dir);
        start += std::string(1, c.letter) + "=" + dir + ":" + c.atStart + ";";
        if (c.later) later += std::string(1, c.letter) + "=" + dir + ":" + c.later + ";";
        NewFile f = Prepare(std::string("killed-") + c.letter, kElf);
        f.path = dir + "killed";
        killed.push_back(f);
        black += kelvara::EncodeRecordPath(f.path) + "|" + f.sum + "\r\n";
    }
    WriteFile(table, start);
    ASSERT_EQ(::setenv("KELVARA_DRIVES", ("@" + table).c_str(), 1), 0);
    WriteLists({Prepare("listed", kElf)}, killed);
    for (const NewFile& f : killed) Place(f);
    std::unique_ptr<PeerProcess> agent, desktop;
    // The agent's black list, written once brandel has cleared the old one.
    auto sentry = StartLinked(agent, desktop, [&] { Drop(install + "/agent_blacklist_ms.txt", black); });
    Drop(table, later);

    std::vector<std::string> args{"blocker", "slot"};
    for (const NewFile& f : killed)
        args.push_back("1|" + kelvara::EncodeRecordPath(f.path) + "|" + f.sum + "|2024-01-02 03:04:05.006");
    auto blocker = StartPeer(args);
    for (std::size_t i = 0; i < killed.size(); ++i) ASSERT_TRUE(blocker->WaitLine("CONSUMED")) << i;
    // Decided in the order sent: the last one's record comes after the others' decisions.
    const auto records = NextRecords(*agent);
    ASSERT_EQ(records.size(), 1u);
    ExpectQuarantined(records[0], killed.back());
    for (std::size_t i = 0; i + 1 < killed.size(); ++i) {
        SCOPED_TRACE(cases[i].letter);
        ASSERT_FALSE(cases[i].quarantined);
        EXPECT_EQ(ReadFile(killed[i].path), killed[i].bytes);
    }
    StopAndExpectZero(sentry->child());
}
