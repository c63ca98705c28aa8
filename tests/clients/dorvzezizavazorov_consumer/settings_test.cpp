// Settings file, file paths and the time and string routines of the sentry.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <optional>

#include <gtest/gtest.h>

#include "channels/timestamp.h"
#include "clients/dorvzezizavazorov_consumer/zezizav_config.h"
#include "clients/dorvzezizavazorov_consumer/settings.h"
#include "test_env.h"
#include "clients/dorvzezizavazorov_consumer/zezizav_utils.h"

namespace fs = std::filesystem;
using kelvara_test::ReadFile;
using kelvara_test::TempDir;
using kelvara_test::WriteFile;

namespace {

// The sentry's settings file in a fresh folder for one test.
struct SettingsFixture : ::testing::Test {
    // Members are built in the order written, so this order matters: the folder has to exist
    // before `config` takes its paths from it, and both `config` and `value` before `ini` gets
    // their addresses.
    kelvara_test::ScopedSysroot sysroot;
    TempDir dir{"kvset"};
    kelvara::zezizav::ZezizavConfig config = kelvara::zezizav::MakeZezizavConfig(dir.path());
    // Target of the profile's pointer: `ini` stores what it reads here. The tests expect 0 or 1
    // from a read, so -1 means that nothing has been stored yet.
    int value = -1;
    // Keeps working on this fixture's `config.configPath` and `value` through pointers, which is
    // why the tests can swap the file on disk and go on using the same object.
    IniSettings ini{SentrySettingsProfile(&config.configPath, &value)};
};

// Identifies the file behind a path, to tell a replaced file from one rewritten in place. A failed
// stat gives 0, so two missing files would compare equal.
ino_t Inode(const std::string& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

}  // namespace

// Opening always yields a usable default: the stored value, or 1 when the key or the whole file is
// missing. `IsOpen` is what separates those two, since a file without the key still counts as
// open.
TEST_F(SettingsFixture, OpenReadsTheQuarantineDefault) {
    struct Case {
        const char* content;  // nullptr: no file
        int expected;
        bool open;
    } cases[] = {
        {"QUARANTINE_DEFAULT=0\r\n", 0, true},
        {"QUARANTINE_DEFAULT=1\r\n", 1, true},
        {"QUARANTINE_DEFAULT=0\n", 0, true},
        {"QUARANTINE_DEFAULT=0\r\r\n", 0, true},  // older line ends
        {"OTHER=0\r\nQUARANTINE_DEFAULT=0", 0, true},
        {"OTHER=0\r\n", 1, true},                   // key missing
        {"", 1, true},
        {"quarantine_default=0\r\n", 1, true},      // keys are exact
        {nullptr, 1, false},                        // file missing
    };
    for (const Case& c : cases) {
        // A case without content writes nothing, so the file of the case before has to go first.
        fs::remove(config.configPath);
        if (c.content) WriteFile(config.configPath, c.content);
        // Reset so that an expected 1 proves that `Open` stored the fallback itself, rather than
        // leaving the result of the previous case.
        value = -1;
        // One `ini` serves all cases, and the last one expects it not to be open after earlier
        // ones were.
        ini.Close();
        ini.Open();
        EXPECT_EQ(value, c.expected) << (c.content ? c.content : "(none)");
        EXPECT_EQ(ini.IsOpen(), c.open);
    }
}

// A rewrite gives each line a CRLF end, replaces the key where it stands and appends it when
// absent. With "A=x\nQUARANTINE_DEFAULT=1\nB=y\n" and "0", A and B keep their places and text, but
// their bare \n becomes \r\n. The case already holding the value keeps its bare \n, which shows
// that no rewrite took place. Where the key occurs twice as 0 and 1, storing "1" still rewrites,
// because the first line differs, and both end as 1.
TEST_F(SettingsFixture, UpdateRewritesTheKeyAndKeepsOtherLines) {
    struct Case {
        const char* before;
        const char* value;
        const char* after;
    } cases[] = {
        {"", "1", "QUARANTINE_DEFAULT=1\r\n"},
        {"QUARANTINE_DEFAULT=1\r\n", "0", "QUARANTINE_DEFAULT=0\r\n"},
        {"A=x\nQUARANTINE_DEFAULT=1\nB=y\n", "0", "A=x\r\nQUARANTINE_DEFAULT=0\r\nB=y\r\n"},
        {"A=x\r\n", "0", "A=x\r\nQUARANTINE_DEFAULT=0\r\n"},
        // A longer value no longer overruns the next line.
        {"QUARANTINE_DEFAULT=1\r\nB=y\r\n", "-1", "QUARANTINE_DEFAULT=-1\r\nB=y\r\n"},
        // Saved already (a repeated command): the file is left as it is.
        {"A=x\nQUARANTINE_DEFAULT=1\n", "1", "A=x\nQUARANTINE_DEFAULT=1\n"},
        {"QUARANTINE_DEFAULT=0\nQUARANTINE_DEFAULT=1\n", "1", "QUARANTINE_DEFAULT=1\r\nQUARANTINE_DEFAULT=1\r\n"},
    };
    for (const Case& c : cases) {
        WriteFile(config.configPath, c.before);
        ini.Open();
        // The result is 1 also when the value was there already and the file stays as it is.
        ASSERT_EQ(ini.Update("QUARANTINE_DEFAULT", c.value), 1);
        EXPECT_EQ(ReadFile(config.configPath), c.after) << c.before;
    }
    // Only the settings file is left behind: no temporary files.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST_F(SettingsFixture, UpdateReplacesTheFileWholeNeverInPlace) {
    WriteFile(config.configPath, "QUARANTINE_DEFAULT=1\r\n");
    // A second hard link keeps the old inode alive under another name. Writing in place would show
    // through it, while a replacement leaves it with the old text; the inode number also cannot be
    // reused for the new file meanwhile.
    const std::string old_link = dir / "old";
    ASSERT_EQ(::link(config.configPath.c_str(), old_link.c_str()), 0);
    ::chmod(config.configPath.c_str(), 0640);
    ini.Open();
    ASSERT_EQ(ini.Update("QUARANTINE_DEFAULT", "0"), 1);
    EXPECT_NE(Inode(config.configPath), Inode(old_link));
    EXPECT_EQ(ReadFile(old_link), "QUARANTINE_DEFAULT=1\r\n");  // the old file was never touched
    EXPECT_EQ(ReadFile(config.configPath), "QUARANTINE_DEFAULT=0\r\n");
    struct stat st{};
    ASSERT_EQ(::stat(config.configPath.c_str(), &st), 0);
    // The replacement is a new file, so it has the old mode only if `Update` carries it over; 0640
    // would otherwise be lost with the old inode.
    EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST_F(SettingsFixture, CreateUpdateAndReadBackInANewInstance) {
    // `Exists`, `Create` and `Update` are separate steps: `Update` reports 0 and makes no file, so
    // a caller has to create it first. `Create` leaves it empty, and the key arrives with the
    // first `Update`.
    EXPECT_EQ(ini.Exists(), 0);
    // Without a file nothing is written.
    EXPECT_EQ(ini.Update("QUARANTINE_DEFAULT", "0"), 0);
    EXPECT_FALSE(fs::exists(config.configPath));

    ASSERT_EQ(ini.Create(), 1);
    EXPECT_EQ(ini.Exists(), 1);
    EXPECT_EQ(ReadFile(config.configPath), "");
    ASSERT_EQ(ini.Update("QUARANTINE_DEFAULT", "0"), 1);
    ini.Close();

    // A fresh reader (a restarted program) sees the stored value.
    int again_value = -1;
    // Same path and key but its own target variable, so the 0 can only have come from the file and
    // not from state kept in `ini`.
    IniSettings again(IniProfile{"t", &config.configPath, "QUARANTINE_DEFAULT", &again_value, "", "", "", "", "", ""});
    again.Open();
    EXPECT_EQ(again_value, 0);
}

// `Update` depends on the file being there, not on an earlier `Open`: here `ini` has never been
// opened and the stored 1 still becomes 0.
TEST_F(SettingsFixture, ExistingFileNotReadAtStartStillTakesAChange) {
    WriteFile(config.configPath, "QUARANTINE_DEFAULT=1\r\n");
    ASSERT_FALSE(ini.IsOpen());
    EXPECT_EQ(ini.Update("QUARANTINE_DEFAULT", "0"), 1);
    EXPECT_EQ(ReadFile(config.configPath), "QUARANTINE_DEFAULT=0\r\n");
}

TEST_F(SettingsFixture, RefusesTextThatWouldBreakTheLineFormat) {
    ASSERT_EQ(ini.Create(), 1);
    // Written as given, this value would end its line early and add OTHER=2 as a setting of its
    // own. A key containing "=" would likewise be split at the wrong place when read back.
    EXPECT_EQ(ini.Update("QUARANTINE_DEFAULT", "1\r\nOTHER=2"), 0);
    EXPECT_EQ(ini.Update("A=B", "1"), 0);
    EXPECT_EQ(ini.Update("", "1"), 0);
    // A refusal leaves the file untouched, still empty from `Create`.
    EXPECT_EQ(ReadFile(config.configPath), "");
}

// The start-up read: the stored default only counts beside a white list.
TEST_F(SettingsFixture, StartUpReadTakesTheDefaultIntoTheConfiguration) {
    // Unlike a plain `Open`, which falls back to 1 without a file, this read leaves -1 in the
    // configuration when either file is missing. The fallback of 1 applies only when both files
    // exist and the key does not.
    struct Case {
        bool whiteList;
        const char* content;  // nullptr: no file
        int expected;
    } cases[] = {
        {true, "QUARANTINE_DEFAULT=0\r\n", 0},
        {true, "QUARANTINE_DEFAULT=1\r\n", 1},
        {true, "OTHER=0\r\n", 1},  // key missing
        {true, nullptr, -1},
        {false, "QUARANTINE_DEFAULT=0\r\n", -1},
        {false, nullptr, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.whiteList ? "list " : "no list ") + (c.content ? c.content : "(none)"));
        fs::remove(config.whiteListPath);
        fs::remove(config.configPath);
        if (c.whiteList) WriteFile(config.whiteListPath, "x\r\n");
        if (c.content) WriteFile(config.configPath, c.content);
        // Each case reads into a fresh copy, so a default taken by one case cannot pass for the
        // result of the next.
        kelvara::zezizav::ZezizavConfig read = config;
        ReadSentrySettings(read);
        EXPECT_EQ(read.quarantineDefault, c.expected);
    }
}

// The desktop program's switch is stored in a file made when missing, and a
// restarted sentry reads it back.
TEST_F(SettingsFixture, StoredSwitchIsReadAtTheNextStart) {
    // Without a white list the read would ignore the stored switch and every check below would see
    // -1.
    WriteFile(config.whiteListPath, "x\r\n");
    // The first pass finds no settings file and so covers its creation; the next two change an
    // existing value in both directions.
    for (int v : {0, 1, 0}) {
        ASSERT_TRUE(StoreQuarantineDefault(config, v));
        kelvara::zezizav::ZezizavConfig read = config;
        ReadSentrySettings(read);
        EXPECT_EQ(read.quarantineDefault, v);
    }
    WriteFile(config.configPath, "A=x\r\nQUARANTINE_DEFAULT=0\r\n");
    ASSERT_TRUE(StoreQuarantineDefault(config, 1));
    EXPECT_EQ(ReadFile(config.configPath), "A=x\r\nQUARANTINE_DEFAULT=1\r\n");
}

// The number is shifted left by 20 bits to get bytes, so it must stay below 2^44. 17592186044415
// is 2^44 - 1 and gives 2^64 - 2^20, which fits 64 bits; one more would give exactly 2^64. Signs,
// trailing text and an empty value give no reserve at all, not a partly read number.
TEST_F(SettingsFixture, ReserveIsAWholeCountOfMebibytesThatFits) {
    struct Case {
        const char* content;  // nullptr: no file
        std::optional<std::uint64_t> bytes;
    } cases[] = {
        {"QUARANTINE_RESERVE_MB=16\r\n", std::uint64_t{16} << 20},
        {"QUARANTINE_RESERVE_MB=0\r\n", std::uint64_t{0}},
        {"QUARANTINE_RESERVE_MB=17592186044415\r\n", std::uint64_t{17592186044415} << 20},  // the largest
        {"QUARANTINE_RESERVE_MB=17592186044416\r\n", std::nullopt},  // its bytes would not fit
        {"QUARANTINE_RESERVE_MB=99999999999999999999999\r\n", std::nullopt},
        {"QUARANTINE_RESERVE_MB=-0\r\n", std::nullopt},
        {"QUARANTINE_RESERVE_MB=-1\r\n", std::nullopt},
        {"QUARANTINE_RESERVE_MB=16MB\r\n", std::nullopt},
        {"QUARANTINE_RESERVE_MB=\r\n", std::nullopt},
        {"OTHER=16\r\n", std::nullopt},
        {nullptr, std::nullopt},
    };
    for (const Case& c : cases) {
        fs::remove(config.configPath);
        if (c.content) WriteFile(config.configPath, c.content);
        // Compares optionals, so a stored 0 (a set reserve of zero bytes) is kept apart from no
        // valid setting.
        EXPECT_EQ(QuarantineReserveBytes(config), c.bytes) << (c.content ? c.content : "(none)");
    }
}

TEST(FilePaths, RelativeUntilSetThenAbsoluteFromTheCurrentDirectory) {
    const kelvara::zezizav::ZezizavConfig before;
    EXPECT_EQ(before.eventCachePath, "./MSEC.txt");
    EXPECT_EQ(before.quarantineDir, "../KVMSB/");
    kelvara_test::ScopedSysroot sysroot;
    TempDir dir("kvpaths");
    const std::string inst = dir / "Orvane/TallowmereAgent";
    fs::create_directories(inst);
    ASSERT_EQ(::chdir(inst.c_str()), 0);
    // Resolved through `canonical` because the current directory is reported without symbolic
    // links, and the temporary folder may be reached through one.
    const std::string real = fs::canonical(inst).string();
    const std::string parent = fs::canonical(dir / "Orvane").string();
    const auto config = kelvara::zezizav::SetGlobalFilePaths();
    ASSERT_TRUE(config);
    // The quarantine folder lies beside the installation folder, yet working out its path must not
    // leave the process in the parent: relative names would then point elsewhere.
    EXPECT_EQ(fs::current_path().string(), real);  // still in the installation directory
    struct {
        const std::string& field;
        std::string expected;
    } cases[] = {
        {config->installDir, real + "/"},
        {config->eventCachePath, real + "/MSEC.txt"},
        {config->whiteListPath, real + "/agent_whitelist.txt"},
        {config->altWhiteListPath, real + "/agent_alt_whitelist.orv"},
        {config->sentryToBlockerCacheCpyPath, real + "/MSTOMB_CACHE_CPY.txt"},
        {config->blockerToSentryCacheCpyPath, real + "/MBTOMS_CACHE_CPY.txt"},
        {config->configPath, real + "/malware_sentry_config.ini"},
        {config->chksmWaitQueueOverflowNewPath, real + "/MSCHKSMWAITQUEUE_new.txt"},
        {config->quarantineDir, parent + "/KVMSB/"},
        {config->quarantineDirCreate, parent + "/KVMSB"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.field, c.expected);
}

// The root is its own parent, so the quarantine path has nowhere higher to go and must come out
// with a single leading slash.
TEST(FilePaths, InstallationAtTheRootKeepsTheQuarantineInTheRoot) {
    const auto config = kelvara::zezizav::MakeZezizavConfig("/");
    EXPECT_EQ(config.whiteListPath, "/agent_whitelist.txt");
    EXPECT_EQ(config.quarantineDir, "/KVMSB/");
    EXPECT_EQ(config.quarantineDirCreate, "/KVMSB");
}

// The digits are read as one decimal number, hours first: 12:34:56 gives 12*10000 + 34*100 + 56 =
// 123456. Text of another form gives 0, which a caller cannot tell from midnight.
TEST(ZezizavUtils, TimeOfDayNumber) {
    struct { const char* text; long value; } cases[] = {
        {"12:34:56", 123456}, {"00:00:00", 0}, {"23:59:59", 235959},
        {"1:2:3", 0}, {"", 0}, {"1234567", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(conv_str_time(c.text), c.value) << c.text;
}

// The result is 1 when the first stamp is in the same second as the second one or later. The date
// outweighs the time: 01:00 on the 5th is not earlier than 23:00 on the 4th.
TEST(ZezizavUtils, DateTimeNotEarlier) {
    struct { const char* a; const char* b; int result; } cases[] = {
        {"2010-05-04 13:07:09.042", "2010-05-04 13:07:09.042", 1},
        {"2010-05-04 13:07:08.999", "2010-05-04 13:07:09.000", 0},
        {"2010-05-05 01:00:00.000", "2010-05-04 23:00:00.000", 1},
        {"2010-05-04 13:07:09.000", "2010-05-04 13:07:09.999", 1},  // milliseconds not compared
        {"2010-12-31 23:59:59.000", "2011-01-01 00:00:00.000", 0},
        {"2011-03-01 00:00:00.000", "2011-02-28 23:59:59.000", 1},
        {"2012-02-29 00:00:00.000", "2012-03-01 00:00:00.000", 0},  // leap day is a day
    };
    for (const auto& c : cases) EXPECT_EQ(IsDateTimeInPast(c.a, c.b), c.result) << c.a << " vs " << c.b;
}

TEST(ZezizavUtils, TimeStampsCompareInOrder) {
    // Two stamps taken in order compare as not earlier, the later one first.
    const std::string first = LocalTimestamp();
    // Both stamps may well fall in the same second; that counts as not earlier, so the check needs
    // no wait in between.
    const std::string second = LocalTimestamp();
    EXPECT_EQ(IsDateTimeInPast(second.c_str(), first.c_str()), 1);
}

// The second text is looked for inside the first, ignoring case, and an empty one is always found.
TEST(ZezizavUtils, StringRoutines) {
    EXPECT_EQ(IsISubstring("C:/WINDOWS/System32/x.exe", "windows/system32"), 1);
    EXPECT_EQ(IsISubstring("/usr/bin", "/USR/LIB"), 0);
    EXPECT_EQ(IsISubstring("abc", ""), 1);
}
