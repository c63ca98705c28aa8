/*
 * Runs a ListSet against real list files in a temporary directory and checks its answers through
 * return codes and through the text left on disk. The usual order is to write the files, build the
 * ListSet from a preset, create the mutexes, load the indexes and then look up, prune or append.
 * Lookups answer from the loaded indexes, so text added to a file afterwards stays unseen until a
 * reload. The black list's presence on disk and the temporary list's open state also change
 * results, which is why the tests delete and close them halfway.
 */
#include "lists/list_set.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "lists/list_files.h"
#include "support/Shautil.h"
#include "test_env.h"

using namespace kelvara::lists;
namespace fs = std::filesystem;

namespace {

// kA has to be the checksum of the three bytes "abc": the test that passes an empty checksum
// writes that text to a file and expects kA back.
const std::string kA = "A9993E364706816ABA3E25717850C26C9CD0D89D";
const std::string kB = "84983E441C3BD26EBAAE4AA1F95129E5E54670F1";
const std::string kC = "0000000000000000000000000000000000000001";
const std::string kZero = kZeroChecksumText;
const std::string kTs = "2024-01-02 03:04:05.006";

// Size and time stamp are fixed because no expectation here depends on them; path and checksum are
// what the tests vary.
std::string WhiteLine(const std::string& path, const std::string& sum) {
    return FormatListLine(path, sum, 10, kTs) + "\r\n";
}

class ListSetTest : public ::testing::Test {
protected:
    // The preset gets the directory with a trailing slash, and the files it names are the ones
    // Write and Read reach through dir_.
    ListSetConfig Config(ListSetConfig (*preset)(const std::string&) = ZezizavAzorovListConfig) {
        return preset(dir_.path() + "/");
    }
    void Write(const std::string& name, const std::string& text) { kelvara_test::WriteFile(dir_ / name, text); }
    std::string Read(const std::string& name) { return kelvara_test::ReadFile(dir_ / name); }
    bool Exists(const std::string& name) { return fs::exists(dir_ / name); }

    kelvara_test::TempDir dir_{"kvset"};
    kelvara_test::ScopedSysroot sysroot_;
    // GoogleTest builds a new fixture for each test, so the queue starts empty and its size can be
    // compared with an exact number.
    FileErrorQueue errors_;
};

}  // namespace

TEST_F(ListSetTest, ChecksAgainstWhiteAlternateAndBlackLists) {
    Write("agent_whitelist.txt", WhiteLine("/opt/a", kA) + WhiteLine("/opt/b", kB));
    Write("agent_alt_whitelist.orv", WhiteLine("/opt/c", kC));
    ListSet lists(Config());
    ASSERT_TRUE(lists.CreateListMutexes());

    std::string result;
    // The check can write a checksum back through this argument, so a copy is passed and the
    // constants stay intact.
    std::string sum = kA;
    EXPECT_EQ(lists.CheckInWhiteList(sum, result, "/opt/a", errors_), 0) << "white list not loaded yet";
    EXPECT_EQ(lists.CheckExeQuarantined(kA), 1);

    ASSERT_EQ(lists.LoadWhitelistIndex(), 1);
    ASSERT_EQ(lists.LoadAltWhitelistIndex(), 1);
    // The quarantine columns are the opposite of the matching list column: kC is absent from the
    // white list (0, so quarantined 1) and present in the temporary list (1, so quarantined 0).
    // The last checksum differs from kA in its final digit alone, so a partial comparison would
    // fail here.
    struct Case {
        std::string checksum;
        int white, alt, quarantineWhite, quarantineAlt;
    } cases[] = {
        {kA, 1, 0, 0, 1},
        {kC, 0, 1, 1, 0},
        {"A9993E364706816ABA3E25717850C26C9CD0D89E", 0, 0, 1, 1},
    };
    for (const auto& c : cases) {
        std::string s = c.checksum;
        result.clear();
        EXPECT_EQ(lists.CheckInWhiteList(s, result, "/any", errors_), c.white) << c.checksum;
        // The text stays "FALSE" even when the return value is 1, so callers must go by the return
        // value. The path "/any" is in no list, which shows that this preset matches by checksum.
        EXPECT_EQ(result, "FALSE");
        s = c.checksum;
        EXPECT_EQ(lists.CheckInAltWhiteList(s, result, "/any", errors_), c.alt) << c.checksum;
        EXPECT_EQ(lists.CheckExeQuarantined(c.checksum), c.quarantineWhite) << c.checksum;
        EXPECT_EQ(lists.CheckAltExeQuarantined(c.checksum), c.quarantineAlt) << c.checksum;
    }

    // An empty checksum is taken from the file and stored back.
    Write("tool", "abc");
    sum.clear();
    EXPECT_EQ(lists.CheckInWhiteList(sum, result, dir_ / "tool", errors_), 1);
    EXPECT_EQ(sum, kA);

    // A file that cannot be hashed counts as authorized and waits once.
    for (int i = 0; i < 3; ++i) {
        // The pass before left kZero in sum. Without clearing it, the next call would look up that
        // text instead of trying to hash the file again.
        sum.clear();
        EXPECT_EQ(lists.CheckInWhiteList(sum, result, dir_ / "missing", errors_), 1);
        EXPECT_EQ(sum, kZero);
    }
    EXPECT_EQ(errors_.size(), 1u);

    // A black-listed checksum is refused even though the white list has it.
    Write("agent_blacklist_ms.txt", "/opt/a|" + kA + "\r\n");
    ASSERT_EQ(lists.LoadBlacklistIndex(), 1);
    sum = kA;
    EXPECT_EQ(lists.CheckInWhiteList(sum, result, "/opt/a", errors_), 0);
    // The index is not reloaded here; removing the file is enough to lift the refusal.
    fs::remove(dir_ / "agent_blacklist_ms.txt");
    EXPECT_EQ(lists.CheckInWhiteList(sum, result, "/opt/a", errors_), 1) << "the black list counts only while present";

    lists.CloseDownWhiteListObjects();
    EXPECT_FALSE(lists.whiteIndex().open());
    EXPECT_FALSE(lists.altIndex().open()) << "closing the white list closes the temporary list";
}

TEST_F(ListSetTest, DeviceWatchMatchesPathAndChecksum) {
    // The path itself contains the field separator. Splitting at the first bar would give
    // "/media/a", and the path match below would fail.
    Write("agent_whitelist.txt", WhiteLine("/media/a|b.bin", kA));
    ListSet lists(Config(DeviceWatchListConfig));
    ASSERT_TRUE(lists.CreateListMutexes());
    ASSERT_EQ(lists.LoadWhitelistIndex(), 1);
    EXPECT_EQ(lists.FileFoundInWhitelist("/media/a|b.bin", kA), 1);
    EXPECT_EQ(lists.FileFoundInWhitelist("/media/other", kA), 0);
    EXPECT_EQ(lists.FileFoundInWhitelist("/MEDIA/a|b.bin", kA), 0);
    EXPECT_EQ(lists.ChecksumFoundInWhitelist(kA), 1);
    EXPECT_EQ(lists.AgentAltWhiteListExists(), 0);
}

TEST_F(ListSetTest, BlackListPruning) {
    // In "kept entries" the /x line goes because kA is white-listed, and the short checksum and
    // the blank line are dropped. The two kB lines stay but are rewritten: the doubled carriage
    // return and the "|extra" field vanish, and both end in one CR LF.
    struct Case {
        const char* name;
        ListSetConfig (*preset)(const std::string&);
        bool useAlternate;
        std::string black;
        std::string expected;  // "" : both files removed
    } cases[] = {
        {"all now authorized", ZezizavAzorovListConfig, true, "/x|" + kA + "\r\n/y|" + kC + "\r\n", ""},
        {"kept entries", ZezizavAzorovListConfig, true,
         "/x|" + kA + "\r\n/keep|" + kB + "\r\r\n" + "short|A\r\n" + "\r\n" + "/k2|" + kB + "|extra\n",
         "/keep|" + kB + "\r\n/k2|" + kB + "\r\n"},
        {"temporary list in use spares", MalwareBlockerListConfig, true, "/y|" + kC + "\r\n", ""},
        {"temporary list off does not spare", MalwareBlockerListConfig, false, "/y|" + kC + "\r\n",
         "/y|" + kC + "\r\n"},
        {"path must match too", DeviceWatchListConfig, true, "/other|" + kA + "\r\n/x|" + kA + "\r\n",
         "/other|" + kA + "\r\n"},
    };
    for (const auto& c : cases) {
        const ListSetConfig config = Config(c.preset);
        kelvara_test::WriteFile(config.whiteListPath, WhiteLine("/x", kA));
        kelvara_test::WriteFile(dir_ / "agent_alt_whitelist.orv", WhiteLine("/y", kC));
        kelvara_test::WriteFile(config.blackListPath, c.black);
        // A leftover from an earlier run must be replaced, not appended to: "/stale" appears in no
        // expected text.
        kelvara_test::WriteFile(config.blackListNewPath, "/stale|" + kB + "\r\n");
        ListSet lists(config);
        ASSERT_TRUE(lists.CreateListMutexes());
        ASSERT_EQ(lists.LoadWhitelistIndex(), 1);
        lists.LoadAltWhitelistIndex();
        // Set after the load, so the case's value is in force whatever the load did to the flag.
        lists.useAlternateWhitelist = c.useAlternate;
        EXPECT_EQ(lists.ResolveBlacklistDifferences(), 1) << c.name;
        EXPECT_FALSE(fs::exists(config.blackListNewPath)) << c.name;
        if (c.expected.empty()) {
            EXPECT_FALSE(fs::exists(config.blackListPath)) << c.name;
        } else {
            EXPECT_EQ(kelvara_test::ReadFile(config.blackListPath), c.expected) << c.name;
        }
    }
    ListSet lists(Config());
    // Earlier passes can leave a black list behind, as "kept entries" does, so it is removed
    // before the missing-file result is checked.
    fs::remove(dir_ / "agent_blacklist_ms.txt");
    EXPECT_EQ(lists.ResolveBlacklistDifferences(), 0) << "no black list to read";
}

// The times share one fixed-width form, so text order is time order. With the window closed at
// 03:30, a file seen at 03:00 is written and one seen at 04:00 is not, unless the updater is
// running or ended later, at 05:00.
TEST_F(ListSetTest, AppendToTemporaryListFollowsInstallWindows) {
    const std::string before = "2024-01-02 03:00:00.000";
    const std::string end = "2024-01-02 03:30:00.000";
    const std::string after = "2024-01-02 04:00:00.000";
    struct Case {
        const char* name;
        InstallWindowState window;
        std::string timeStamp;
        std::string checksum;
        bool written;
    } cases[] = {
        {"desktop window open", {true, "", false, "", 0}, after, kA, true},
        {"only the agent's window: nothing", {false, "", false, "", 0}, after, kA, false},
        {"window-close call", {true, "", false, "", 0}, after, kZero, false},
        {"seen before the desktop window closed", {false, end, false, "", 0}, before, kA, true},
        {"after it, no updater", {false, end, false, "", 0}, after, kA, false},
        {"after it, updater running", {false, end, true, "", 0}, after, kA, true},
        {"updater ended later", {false, "", false, "2024-01-02 05:00:00.000", 0}, after, kA, true},
        {"updater ended earlier", {false, "", false, end, 0}, after, kA, false},
    };
    for (const auto& c : cases) {
        Write("agent_whitelist.txt", WhiteLine("/w", kB));
        Write("agent_alt_whitelist.orv", "");
        ListSet lists(Config());
        ASSERT_TRUE(lists.CreateListMutexes());
        // The written line carries this clock's time, not the time stamp passed in, which serves
        // only to place the file in a window.
        lists.timeStampSource = [] { return std::string("2030-01-01 00:00:00.000"); };
        ASSERT_EQ(lists.LoadWhitelistIndex(), 1);
        lists.LoadAltWhitelistIndex();  // empty, stays open
        // The append can change the window state, so each case works on its own copy.
        InstallWindowState window = c.window;
        int notified = 0;
        lists.AppendToAlternateWhitelist(window, c.timeStamp, "/opt/new tool", c.checksum, 1234,
                                         [&](std::string_view) { ++notified; });
        EXPECT_EQ(Read("agent_alt_whitelist.orv"),
                  c.written ? "/opt/new tool|" + kA + "|1234|2030-01-01 00:00:00.000\r\n" : "")
            << c.name;
        EXPECT_EQ(notified, 0) << c.name;
    }
}

TEST_F(ListSetTest, AppendAfterDesktopWindowReloadsAndNotifies) {
    Write("agent_whitelist.txt", WhiteLine("/w", kB));
    Write("agent_alt_whitelist.orv", "");
    ListSet lists(Config());
    ASSERT_TRUE(lists.CreateListMutexes());
    ASSERT_EQ(lists.LoadWhitelistIndex(), 1);
    lists.LoadAltWhitelistIndex();
    InstallWindowState window;
    window.guiAutoUpdateWhitelistEndTime = "2024-01-02 03:30:00.000";
    std::vector<std::string> notices;
    auto notify = [&](std::string_view m) { notices.emplace_back(m); };

    // 03:00 lies before the window's end at 03:30, so the line is written and appendToList records
    // that a reload is due.
    lists.AppendToAlternateWhitelist(window, "2024-01-02 03:00:00.000", "/in", kA, 1, notify);
    EXPECT_EQ(window.appendToList, 1);
    EXPECT_EQ(lists.ChecksumFoundInAltWhitelist(kA), 0) << "not indexed until reloaded";

    // Later than the window's end while appendToList is 1: reload, notify, write.
    lists.AppendToAlternateWhitelist(window, "2024-01-02 04:00:00.000", "/late", kC, 2, notify);
    EXPECT_EQ(notices, std::vector<std::string>{"RELOAD_ALTERNATE_WHITELIST|"});
    EXPECT_EQ(lists.ChecksumFoundInAltWhitelist(kA), 1);
    EXPECT_TRUE(lists.useAlternateWhitelist);
    const std::string text = Read("agent_alt_whitelist.orv");
    // The match stops after the size because this test keeps the real clock, whose time stamp
    // cannot be predicted.
    EXPECT_NE(text.find("/in|" + kA + "|1|"), std::string::npos);
    EXPECT_NE(text.find("/late|" + kC + "|2|"), std::string::npos);

    // No temporary list open: nothing is written.
    lists.CloseDownAltWhiteListObjects();
    lists.AppendToAlternateWhitelist(window, "2024-01-02 03:00:00.000", "/x", kB, 3, notify);
    EXPECT_EQ(Read("agent_alt_whitelist.orv"), text);
}
