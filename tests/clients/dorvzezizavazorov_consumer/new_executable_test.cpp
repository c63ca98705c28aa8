// The real brandel deciding new executables: quarantine files, report
// records for the agent (in report turns, the pending buffer and the cache
// files), the desktop program's install window and quarantine message, the
// agent's restore command and the shutdown announced in the control file.
#include <set>

#include "brandel_fixture.h"

using sentry_test::Brandel;
using sentry_test::PeerProcess;

namespace {

const std::string kElf = std::string("\x7f" "ELF\x02\x01\x01", 7);

// Field numbers of a report record.
enum { kTime, kPath, kModified, kCreated, kSize, kSum, kQPath, kQSum, kError };

class Decisions : public Brandel {
protected:
    // Expects `path` quarantined as `record` says: the quarantine file holds
    // "path|checksum", a NUL and the original bytes; the original is gone.
    void ExpectQuarantined(const std::vector<std::string>& record, const std::string& path,
                           const std::string& bytes, const std::string& sum) {
        EXPECT_EQ(record[kPath], path);
        EXPECT_EQ(record[kSize], std::to_string(bytes.size()));
        EXPECT_EQ(record[kSum], sum);
        EXPECT_EQ(record[kError], "0");
        ASSERT_EQ(record[kQPath].rfind(quarantineDir + "/KVMSB_", 0), 0u) << record[kQPath];
        const std::string content = ReadFile(record[kQPath]);
        EXPECT_EQ(content, path + "|" + sum + std::string(1, '\0') + bytes);
        EXPECT_EQ(record[kQSum], Checksum(record[kQPath]));
        EXPECT_FALSE(fs::exists(path));
    }

    static const std::vector<std::string>* Find(const std::vector<std::vector<std::string>>& records,
                                                const std::string& path) {
        for (const auto& r : records)
            if (r[kPath] == path) return &r;
        return nullptr;
    }

    void WriteLists(const std::vector<std::string>& white, const std::vector<std::string>& alt) {
        std::string w, a;
        for (const auto& p : white) w += ListLine(p);
        for (const auto& p : alt) a += ListLine(p);
        WriteFile(install + "/agent_whitelist.txt", w);
        WriteFile(install + "/agent_alt_whitelist.orv", a);
    }
};

}  // namespace

TEST_F(Decisions, UnlistedExecutablesAreQuarantinedAndListedOnesStay) {
    struct Case {
        const char* name;
        std::string head;
        bool listedWhite;
        bool listedAlt;
    } cases[] = {
        {"prog.elf", kElf, false, false},
        {"setup.exe", "MZ\x90", false, false},
        {"run.sh", "#!/bin/sh\n", false, false},
        {"tool", kElf, true, false},
        {"helper", "#!/usr/bin/env python3\n", false, true},
    };
    std::vector<std::string> white, alt, paths;
    std::map<std::string, std::string> bytes, sums;
    for (const Case& c : cases) {
        const std::string p = MakeFile(c.name, c.head);
        bytes[p] = ReadFile(p);
        sums[p] = Checksum(p);
        if (c.listedWhite) white.push_back(p);
        if (c.listedAlt) alt.push_back(p);
        paths.push_back(p);
    }
    WriteLists(white, alt);
    auto sentry = StartBrandel();
    ASSERT_TRUE(WaitSentryUp(sentry->child()));
    auto desktop = StartPeer({"desktop"});
    ASSERT_TRUE(desktop->WaitLine("CURRENT_AUTO_UPDATER_RUNNING|0|"));
    Feed(paths);

    // The desktop program is told of each quarantine as it happens.
    std::map<std::string, std::vector<std::string>> shown;
    for (int i = 0; i < 3; ++i) {
        const std::string line = desktop->WaitPrefix("GUI_QUARANTINED_FILE|");
        ASSERT_FALSE(line.empty()) << "shown " << i;
        const auto r = Records(line.substr(std::string("GUI_QUARANTINED_FILE|").size()));
        ASSERT_EQ(r.size(), 1u) << line;
        shown[r[0][kPath]] = r[0];
    }
    // Records that wait for an agent are all kept, in the stand-alone cache
    // at the latest when the sentry stops.
    StopAndExpectZero(sentry->child());
    const auto records = StandAloneRecords();
    EXPECT_EQ(records.size(), 3u);
    for (const Case& c : cases) {
        const std::string p = drive + "/" + c.name;
        const auto* record = Find(records, p);
        if (c.listedWhite || c.listedAlt) {
            EXPECT_EQ(record, nullptr) << c.name;
            EXPECT_TRUE(fs::exists(p)) << c.name;
            EXPECT_EQ(shown.count(p), 0u) << c.name;
            continue;
        }
        ASSERT_NE(record, nullptr) << c.name;
        ExpectQuarantined(*record, p, bytes[p], sums[p]);
        EXPECT_EQ(std::vector<std::string>(shown[p].begin() + 1, shown[p].end()),
                  std::vector<std::string>(record->begin() + 1, record->end()))
            << c.name;
    }
}

TEST_F(Decisions, ReportOnlyDefaultKeepsTheFileAndReportsIt) {
    const std::string listed = MakeFile("listed", kElf);
    const std::string p = MakeFile("new.bin", kElf);
    WriteLists({listed}, {});
    WriteFile(install + "/malware_sentry_config.ini", "QUARANTINE_DEFAULT=0\r\n");
    auto sentry = StartBrandel();
    ASSERT_TRUE(WaitSentryUp(sentry->child()));
    Feed({p});
    ASSERT_TRUE(WaitUntil([&] { return StandAloneRecords().size() == 1; }));
    const auto r = StandAloneRecords()[0];
    EXPECT_EQ(r[kPath], p);
    EXPECT_EQ(r[kSum], Checksum(p));
    EXPECT_EQ(std::vector<std::string>(r.begin() + kQPath, r.end()),
              (std::vector<std::string>{"NOT_QUARANTINED", "NONE", "0"}));
    EXPECT_TRUE(fs::exists(p));
    EXPECT_FALSE(fs::exists(quarantineDir + "/KVMSB_0"));
    StopAndExpectZero(sentry->child());
}

TEST_F(Decisions, DesktopInstallWindowAddsNewExecutablesToTheTemporaryList) {
    const std::string listed = MakeFile("listed", kElf);
    WriteLists({listed}, {listed});
    const std::string alt = install + "/agent_alt_whitelist.orv";
    auto sentry = StartBrandel();
    ASSERT_TRUE(WaitSentryUp(sentry->child()));
    auto desktop = StartPeer({"desktop"});
    ASSERT_TRUE(desktop->WaitLine("CURRENT_AUTO_UPDATER_RUNNING|0|"));

    Drop(install + "/DESKTOP_COMMAND", "ENABLE_AUTO_UPDATE_WHITELIST|");
    ASSERT_TRUE(desktop->WaitLine("ENABLE_AUTO_UPDATE_WHITELIST|0|"));
    const std::string installed = MakeFile("installed.bin", kElf);
    Feed({installed});
    ASSERT_TRUE(WaitUntil([&] { return StandAloneRecords().size() == 1; }));
    EXPECT_EQ(StandAloneRecords()[0][kQPath], "NOT_QUARANTINED");
    EXPECT_TRUE(fs::exists(installed));
    EXPECT_NE(ReadFile(alt).find(installed + "|" + Checksum(installed) + "|"), std::string::npos);

    // Closed again: the next new executable is quarantined, and the window's
    // batch-close record waits for the agent (saved when the sentry stops).
    Drop(install + "/DESKTOP_COMMAND", "DISABLE_AUTO_UPDATE_WHITELIST|");
    ASSERT_TRUE(desktop->WaitLine("DISABLE_AUTO_UPDATE_WHITELIST|0|"));
    const std::string later = MakeFile("later.bin", "MZ");
    Feed({later});
    ASSERT_TRUE(WaitUntil([&] { return StandAloneRecords().size() == 2; }));
    EXPECT_FALSE(fs::exists(later));
    StopAndExpectZero(sentry->child());
    const auto records = StandAloneRecords();
    ASSERT_EQ(records.size(), 3u);
    const auto* close = Find(records, "C:/InstallationCompleted.exe");
    ASSERT_NE(close, nullptr);
    EXPECT_EQ((*close)[kSum], std::string(40, '0'));
    EXPECT_EQ((*close)[kQPath], "NOT_QUARANTINED");
}

TEST_F(Decisions, RecordsReachTheAgentAndWaitWhileItIsBusyNoneLost) {
    const std::string listed = MakeFile("listed", kElf);
    WriteLists({listed}, {});
    const std::string pidFile = root / "expected_pid";
    auto agent = StartPeer({"agent", pidFile});
    ASSERT_TRUE(agent->WaitLine("READY"));
    auto sentry = StartBrandel();
    PidFile(sentry->child());
    ASSERT_TRUE(agent->WaitLine("VERIFIED"));
    // Linked at start: nothing is decided before the agent's list load.
    Drop(install + "/AGENT_COMMAND", "LOAD_WHITE_LIST|");
    ASSERT_TRUE(agent->WaitLine("SENT"));

    const std::string first = MakeFile("first.bin", kElf);
    const std::string firstBytes = ReadFile(first), firstSum = Checksum(first);
    Feed({first});
    const auto record = Records(agent->WaitPrefix("RECORD:").substr(7));
    ASSERT_EQ(record.size(), 1u);
    ExpectQuarantined(record[0], first, firstBytes, firstSum);

    // The agent holds its busy mutex: records wait in the pending buffer and
    // its overflow file, then all arrive once the agent is free again.
    Drop(install + "/AGENT_BUSY", "");
    std::vector<std::string> paths;
    for (int i = 0; i < 50; ++i)
        paths.push_back(MakeFile("a-rather-long-name-for-a-new-executable-number-" + std::to_string(i), kElf));
    Feed(paths);
    ASSERT_TRUE(WaitUntil([&] {
        for (const auto& p : paths)
            if (fs::exists(p)) return false;
        return true;
    }));
    EXPECT_TRUE(fs::exists(install + "/MSBUFF.txt"));
    fs::remove(install + "/AGENT_BUSY");
    std::set<std::string> seen;
    while (seen.size() < paths.size()) {
        const std::string line = agent->WaitPrefix("RECORD:");
        ASSERT_FALSE(line.empty()) << "received " << seen.size() << " of " << paths.size();
        for (const auto& r : Records(line.substr(7))) EXPECT_TRUE(seen.insert(r[kPath]).second) << r[kPath];
    }
    EXPECT_EQ(seen, std::set<std::string>(paths.begin(), paths.end()));
    EXPECT_TRUE(WaitUntil([&] { return !fs::exists(install + "/MSBUFF.txt"); }));
    StopAndExpectZero(sentry->child());
}

TEST_F(Decisions, UnquarantineCommandRestoresTheFile) {
    WriteLists({MakeFile("listed", kElf)}, {});
    const std::string pidFile = root / "expected_pid";
    auto agent = StartPeer({"agent", pidFile});
    ASSERT_TRUE(agent->WaitLine("READY"));
    auto sentry = StartBrandel();
    PidFile(sentry->child());
    ASSERT_TRUE(agent->WaitLine("VERIFIED"));
    Drop(install + "/AGENT_COMMAND", "LOAD_WHITE_LIST|");
    ASSERT_TRUE(agent->WaitLine("SENT"));

    const std::string p = MakeFile("wanted.bin", kElf);
    const std::string bytes = ReadFile(p);
    Feed({p});
    const auto records = Records(agent->WaitPrefix("RECORD:").substr(7));
    ASSERT_EQ(records.size(), 1u);
    const auto& r = records[0];
    ASSERT_FALSE(fs::exists(p));
    Drop(install + "/AGENT_COMMAND",
         "UNQUARANTINE_FILE|" + r[kQPath] + "|" + r[kQSum] + "|" + r[kPath] + "|" + r[kSum] + "|");
    ASSERT_TRUE(agent->WaitLine("SENT"));
    ASSERT_TRUE(WaitUntil([&] { return fs::exists(p) && !fs::exists(r[kQPath]); }));
    EXPECT_EQ(ReadFile(p), bytes);
    StopAndExpectZero(sentry->child());
}

TEST_F(Decisions, StandAloneRecordsAreReplayedToTheNextAgent) {
    WriteLists({MakeFile("listed", kElf)}, {});
    auto sentry = StartBrandel();
    ASSERT_TRUE(WaitSentryUp(sentry->child()));
    const std::string p = MakeFile("offline.bin", kElf);
    Feed({p});
    ASSERT_TRUE(WaitUntil([&] { return StandAloneRecords().size() == 1; }));

    const std::string pidFile = PidFile(sentry->child());
    auto agent = StartPeer({"agent", pidFile});
    ASSERT_TRUE(agent->WaitLine("VERIFIED"));
    const auto records = Records(agent->WaitPrefix("RECORD:").substr(7));
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0][kPath], p);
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
