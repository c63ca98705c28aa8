// The real brandel deciding the new executables that appear on its fixed
// drive: quarantine files, report records for the agent (in report turns, the
// pending buffer and the cache files), the desktop program's install window
// and quarantine message, the agent's restore command and the shutdown
// announced in the control file.
#include <map>
#include <set>

#include "brandel_fixture.h"

using sentry_test::Brandel;
using sentry_test::PeerProcess;

namespace {

const std::string kElf = std::string("\x7f" "ELF\x02\x01\x01", 7);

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

    void WriteLists(const std::vector<NewFile>& white, const std::vector<NewFile>& alt) {
        std::string w, a;
        for (const auto& f : white) w += ListLine(f);
        for (const auto& f : alt) a += ListLine(f);
        WriteFile(install + "/agent_whitelist.txt", w);
        WriteFile(install + "/agent_alt_whitelist.orv", a);
    }

    // An agent peer linked to a new brandel, the list loaded on its command.
    std::unique_ptr<PeerProcess> StartLinked(std::unique_ptr<PeerProcess>& agent,
                                             std::unique_ptr<PeerProcess>& desktop) {
        agent = StartPeer({"agent", root / "expected_pid"});
        EXPECT_TRUE(agent->WaitLine("READY"));
        auto sentry = StartBrandel();
        PidFile(sentry->child());
        EXPECT_TRUE(agent->WaitLine("VERIFIED"));
        desktop = StartPeer({"desktop"});
        EXPECT_TRUE(desktop->WaitLine("CURRENT_AUTO_UPDATER_RUNNING|0|"));
        // Linked at start: nothing is decided before the agent's list load.
        Drop(install + "/AGENT_COMMAND", "LOAD_WHITE_LIST|");
        EXPECT_TRUE(agent->WaitLine("SENT"));
        WaitDeciding();
        return sentry;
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
