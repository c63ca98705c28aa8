// Product log, current revision.
#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>

#include <cstdio>
#include <regex>
#include <thread>
#include <vector>

#include "log_fixture.h"

using namespace kelvara_test;
using ::testing::internal::CaptureStderr;
using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStderr;
using ::testing::internal::GetCapturedStdout;

namespace {

// Started with this variable set, the test binary only opens and closes the
// log "test.log" in its current folder, at the fixture's clock, and exits.
constexpr const char* kOpenOnlyEnv = "KV_LOG_OPEN_ONLY";
// Runs while the globals are initialised, before main, so a child started with the variable never
// reaches the test runner. In a normal run it just yields false. kRule and kStamp below are not
// built yet at this point, so the lambda must not use them.
const bool g_openOnly = [] {
    if (!std::getenv(kOpenOnlyEnv)) return false;
    // The child shares the parent's standard output; without this its console lines would mix into
    // the test report. Exit code 2 makes the parent's check for status 0 fail.
    if (!std::freopen("/dev/null", "w", stdout)) _exit(2);
    // Loads the TZ value the parent passed in, since the fixture's SetUp does not run in the
    // child.
    tzset();
    SetClock(2010, 3, 15, 14, 2, 7, 45);
    kelvara::qpxlog::SetTimeSource(&FakeClock);
    ItInitQPXLog("main", "main", "test.log", 1);
    ItTurnOffQPXLog();
    // Leaves at once, without running exit handlers or static destructors of a half-initialised
    // program. The log is closed before this.
    _exit(0);
}();

const std::string kRule(72, '=');
const std::string kStamp = "Mon 2010-03-15 14:02:07.045";

// Builds the pattern of the banner: the log path, a rule, one or two boxed lines and a closing
// rule. Boxed lines are as wide as the 72-character rule: bar, space, 69 characters, bar. The
// archive error text has 50 characters, so 19 spaces fill it up to the same 69. The path goes in
// unescaped, so it must hold no regex characters other than dots, which match themselves too.
std::string BannerRegex(const std::string& path, bool archiveError) {
    std::string r = "\r\n" + path + "\r\n" + kRule + "\r\n\\| .{69}\\|\r\n";
    if (archiveError) r += "\\| AN ERROR OCCURRED ARCHIVING THE PREVIOUS LOG FILE! {19}\\|\r\n";
    return r + kRule + "\r\n";
}

// Moves on by one character after a hit, so overlapping hits count as well: "aa" is found twice in
// "aaa". An empty search text would count each position.
std::size_t Count(const std::string& s, const std::string& what) {
    std::size_t n = 0;
    for (auto p = s.find(what); p != std::string::npos; p = s.find(what, p + 1)) ++n;
    return n;
}

}  // namespace

TEST_F(LogTest, DebugZeroWritesNothingAnywhere) {
    // An old log of another day stays untouched: no archive step runs.
    WriteFile(dir_ / "test.log", "\r\nQPX> Sun 2010-03-14 10:00:00.000  [a] [b] DEBUG - old");
    CaptureStdout();
    CaptureStderr();
    ItInitQPXLog("main", "main", "test.log", 0);
    // Runs from below the lowest named level to above the highest, so a silent log is shown to
    // ignore even ERROR and FATAL.
    for (int level = -1; level <= 6; ++level) ItUpdateQPXLog("main", "main", "entry", level);
    ItUpdateQPXLog_no_tag("more", 0, QPX_LOG_INFO);
    ItTurnOffQPXLog();
    EXPECT_EQ(GetCapturedStdout(), "");
    EXPECT_EQ(GetCapturedStderr(), "");
    EXPECT_EQ(Listing(), "test.log\n");
    EXPECT_EQ(Read("test.log"), "\r\nQPX> Sun 2010-03-14 10:00:00.000  [a] [b] DEBUG - old");
}

// A person turns a debug-0 log on with KELVARA_LOG_DEBUG=1, and only so.
TEST_F(LogTest, DebugZeroIsTurnedOnOnlyByKelvaraLogDebugOne) {
    // The value must be exactly "1": "11" begins with it and "yes" sounds like it, yet both leave
    // the log off.
    const struct {
        const char* value;  // nullptr: unset
        bool on;
    } cases[] = {{"1", true}, {nullptr, false}, {"0", false}, {"", false}, {"yes", false}, {"11", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "unset");
        // The first case writes a file; if it stayed, its entry would be found again in the rounds
        // that expect none.
        std::filesystem::remove(dir_ / "test.log");
        if (c.value) setenv("KELVARA_LOG_DEBUG", c.value, 1);
        else unsetenv("KELVARA_LOG_DEBUG");
        CaptureStdout();
        ItInitQPXLog("main", "main", "test.log", 0);
        ItUpdateQPXLog("s", "f", "a debug entry", QPX_LOG_DEBUG);
        ItTurnOffQPXLog();
        const std::string out = GetCapturedStdout();
        const std::string file = Read("test.log");
        EXPECT_EQ(file.find("  [s] [f] DEBUG - a debug entry") != std::string::npos, c.on) << file;
        EXPECT_EQ(out.find("a debug entry") != std::string::npos, c.on) << out;
    }
    // The environment belongs to the whole process, so a leftover value could reach the log tests
    // that run after this one.
    unsetenv("KELVARA_LOG_DEBUG");
}

TEST_F(LogTest, OpeningWritesBannerEntryAndTellsConsole) {
    CaptureStdout();
    ItInitQPXLog("main", "Start", "test.log", 1);
    ItUpdateQPXLog("interface", "ItConnectServer", "Are we already connected?", QPX_LOG_DEBUG);
    const std::string out = GetCapturedStdout();
    // The console gets the path line and the entry, but not the banner. Debug 1 lets level 0
    // through, so the DEBUG entry shows up in both places.
    EXPECT_EQ(out, "\nLogging to file " + LogPath() + "." + "\n" + kStamp +
                       "  [interface] [ItConnectServer] DEBUG - Are we already connected?");
    const std::string file = Read("test.log");
    // In the file the banner is itself the text of an entry, tagged with the names given to
    // ItInitQPXLog and written at DEBUG. The match covers the whole file, so nothing else may
    // stand in it.
    EXPECT_TRUE(std::regex_match(file, std::regex("\r\nQPX> " + kStamp + "  \\[main\\] \\[Start\\] DEBUG - " +
                                                  BannerRegex(LogPath(), false) + "\r\nQPX> " + kStamp +
                                                  "  \\[interface\\] \\[ItConnectServer\\] DEBUG - "
                                                  "Are we already connected\\?")))
        << file;
}

TEST_F(LogTest, EntryFormatWithRealClock) {
    // Drops the fixture's fixed clock before the log opens. The time is then unknown, so the
    // pattern can check just the shape of the stamp: weekday, date and three digits of
    // milliseconds.
    kelvara::qpxlog::SetTimeSource(nullptr);
    ItInitQPXLog("main", "main", "test.log", 1);
    ItUpdateQPXLog("src", "fn", "hello", QPX_LOG_WARN);
    const std::string file = Read("test.log");
    const std::regex entry(
        "\r\nQPX> (Sun|Mon|Tue|Wed|Thu|Fri|Sat) \\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2}\\.\\d{3}  "
        "\\[src\\] \\[fn\\] WARN - hello$");
    // A search, not a full match, because the opening banner entry stands in front of this one.
    EXPECT_TRUE(std::regex_search(file, entry)) << file;
}

TEST_F(LogTest, LevelsTextAndConsoleStream) {
    struct Case {
        int level;
        const char* text;  // nullptr: not written
        bool toStderr;
    };
    // With debug 1 the threshold is 0, so of these levels just -1 is dropped. ERROR and FATAL go
    // to stderr, the others to stdout. Levels above 5 are still written, with a dash and no name.
    const Case cases[] = {
        {-1, nullptr, false},   {0, "DEBUG - ", false}, {1, "WARN - ", false}, {2, "ERROR - ", true},
        {3, "FATAL - ", true},  {4, "AUDIT - ", false}, {5, "INFO - ", false}, {6, "- ", false},
        {1000, "- ", false},
    };
    ItInitQPXLog("main", "main", "test.log", 1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.level);
        const std::string before = Read("test.log");
        CaptureStdout();
        CaptureStderr();
        ItUpdateQPXLog("s", "f", "x", c.level);
        const std::string out = GetCapturedStdout(), err = GetCapturedStderr();
        // Cutting off what was there before leaves the bytes of this one entry, so the comparison
        // below is exact.
        const std::string added = Read("test.log").substr(before.size());
        if (!c.text) {
            EXPECT_EQ(added, "");
            EXPECT_EQ(out + err, "");
            continue;
        }
        const std::string line = kStamp + "  [s] [f] " + c.text + "x";
        // File and console carry the same line behind different starts: CR LF and the "QPX> " mark
        // in the file, a single newline on the console.
        EXPECT_EQ(added, "\r\nQPX> " + line);
        EXPECT_EQ(c.toStderr ? err : out, "\n" + line);
        EXPECT_EQ(c.toStderr ? out : err, "");
    }
}

TEST_F(LogTest, TextIsNeverAFormat) {
    ItInitQPXLog("main", "main", "test.log", 1);
    CaptureStdout();
    // The percent signs sit in the two tags as well as in the text; used as a format, %n would
    // write to memory and %s would read a missing argument. The bare newline also shows that the
    // file gets CR LF.
    ItUpdateQPXLog("%s%n", "%d", "100% %s %n %x\nnext", QPX_LOG_DEBUG);
    ItUpdateQPXLog_no_tag(" %s%n", 0, QPX_LOG_DEBUG);
    // A null text is replaced by a fixed message, in an entry and in a continuation alike. The two
    // messages therefore stand joined in the file with nothing between them.
    ItUpdateQPXLog("s", "f", nullptr, QPX_LOG_DEBUG);
    ItUpdateQPXLog_no_tag(nullptr, 0, QPX_LOG_DEBUG);
    GetCapturedStdout();
    const std::string file = Read("test.log");
    EXPECT_NE(file.find("  [%s%n] [%d] DEBUG - 100% %s %n %x\r\nnext %s%n\r\nQPX> "), std::string::npos) << file;
    EXPECT_NE(file.find("DEBUG - The logging contents contains a NULL value!  ERROR!"
                        "The logging contents contains a NULL value!  ERROR!"),
              std::string::npos)
        << file;
}

TEST_F(LogTest, ContinuationFollowsOnlyAWrittenEntry) {
    ItInitQPXLog("main", "main", "test.log", 1);
    // Measured after opening, so the banner entry is left out of the comparison.
    const std::size_t start = Read("test.log").size();
    CaptureStdout();
    // The second argument of the continuation call says whether more follows: 1 keeps the line
    // open, 0 marks the last piece. " /a/b" is added, the dropped entry and " low" change nothing,
    // and " /c" ends the line. " after-end" then has no open entry to join and is lost although
    // its level is high enough.
    ItUpdateQPXLog("s", "f", "path:", QPX_LOG_DEBUG);
    ItUpdateQPXLog_no_tag(" /a/b", 1, QPX_LOG_DEBUG);
    ItUpdateQPXLog("s", "f", "dropped", -1);           // below the threshold: sequence stays open
    ItUpdateQPXLog_no_tag(" low", 1, -5);              // below the threshold: dropped
    ItUpdateQPXLog_no_tag(" /c", 0, QPX_LOG_DEBUG);    // last piece
    ItUpdateQPXLog_no_tag(" after-end", 0, QPX_LOG_DEBUG);
    const std::string out = GetCapturedStdout();
    EXPECT_EQ(Read("test.log").substr(start), "\r\nQPX> " + kStamp + "  [s] [f] DEBUG - path: /a/b /c");
    EXPECT_EQ(out, "\n" + kStamp + "  [s] [f] DEBUG - path: /a/b /c");
}

TEST_F(LogTest, EntriesOfManyThreadsStayWhole) {
    ItInitQPXLog("main", "main", "test.log", 0);  // silent: must not even open
    ItInitQPXLog("main", "main", "test.log", 1);
    CaptureStdout();
    constexpr int kThreads = 8, kEntries = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([t] {
            // Each thread repeats a letter of its own 300 times, from 'a' for thread 0 to 'h' for
            // thread 7, so text from another thread inside an entry would show.
            const std::string text = "thread " + std::to_string(t) + " " + std::string(300, 'a' + t);
            for (int i = 0; i < kEntries; ++i) ItUpdateQPXLog("s", "f", text.c_str(), QPX_LOG_INFO);
        });
    for (auto& th : threads) th.join();
    GetCapturedStdout();
    const std::string file = Read("test.log");
    for (int t = 0; t < kThreads; ++t) {
        // The searched text runs from the entry's start mark to its last letter. An entry split by
        // another thread would no longer match and the count would fall below 200. The stamp can
        // be fixed because the fake clock stands still while the threads run.
        const std::string entry = "\r\nQPX> " + kStamp + "  [s] [f] INFO - thread " + std::to_string(t) + " " +
                                  std::string(300, 'a' + t);
        EXPECT_EQ(Count(file, entry), static_cast<std::size_t>(kEntries)) << t;
    }
}

TEST_F(LogTest, DateChangeArchivesUnderThePreviousDate) {
    // The two entries lie 200 ms apart across midnight, so it is the calendar date that triggers
    // the archive step, not the time passed.
    SetClock(2010, 3, 15, 23, 59, 59, 900);
    ItInitQPXLog("main", "main", "test.log", 1);
    CaptureStdout();
    ItUpdateQPXLog("s", "f", "late", QPX_LOG_INFO);
    const std::string firstDay = Read("test.log");
    SetClock(2010, 3, 16, 0, 0, 0, 100);
    ItUpdateQPXLog("s", "f", "early", QPX_LOG_INFO);
    GetCapturedStdout();

    // The archive holds the complete first day, opening banner included, under the date of its
    // contents.
    EXPECT_EQ(Read("Orvane_QPX_Logs_2010/Orvane_QPX_Logs_MAR/MAR_15_test.log"), firstDay);
    const std::string file = Read("test.log");
    // The new file starts with the bare banner, and the entry that caused the change is the first
    // one in it, not the last in the archive.
    EXPECT_TRUE(std::regex_match(
        file, std::regex(BannerRegex(LogPath(), false) + "\r\nQPX> Tue 2010-03-16 00:00:00.100  \\[s\\] \\[f\\] "
                                                         "INFO - early")))
        << file;
}

TEST_F(LogTest, ArchiveNamesForEveryMonth) {
    const char* months[] = {"JAN", "FEB", "MAR", "APR", "MAY", "JUN", "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};
    SetClock(2011, 1, 9, 12, 0, 0);
    ItInitQPXLog("main", "main", "x.log", 0);
    ItInitQPXLog("main", "main", "x.log", 1);
    CaptureStdout();
    // The first round is still on the opening date and archives nothing. Each later round moves
    // the month before it away: February's entry archives January, and so on.
    for (int m = 1; m <= 12; ++m) {
        SetClock(2011, m, 9, 12, 0, 0);
        ItUpdateQPXLog("s", "f", ("month " + std::to_string(m)).c_str(), QPX_LOG_INFO);
    }
    // Needed for December, whose log is archived by the first entry after it. It also shows that
    // the folder carries the year of the contents, 2011, not the new one.
    SetClock(2012, 1, 1, 0, 0, 0);
    ItUpdateQPXLog("s", "f", "new year", QPX_LOG_INFO);
    GetCapturedStdout();
    for (int m = 1; m <= 12; ++m) {
        // The day has no leading zero: January gives JAN_9_x.log.
        const std::string rel = std::string("Orvane_QPX_Logs_2011/Orvane_QPX_Logs_") + months[m - 1] + "/" +
                                months[m - 1] + "_9_x.log";
        ASSERT_TRUE(Exists(rel)) << rel << "\n" << Listing();
        EXPECT_NE(Read(rel).find("INFO - month " + std::to_string(m)), std::string::npos) << rel;
    }
    EXPECT_NE(Read("x.log").find("INFO - new year"), std::string::npos);
}

TEST_F(LogTest, ExistingLogIsArchivedAtOpeningByItsFirstEntryDate) {
    struct Case {
        const char* contents;
        const char* archive;  // nullptr: kept and appended to
    };
    // The archive name comes from the first entry line: with entries of March 14 and 15 the file
    // goes to MAR_14. A month outside 1 to 12 becomes MMM while year and day are kept, so
    // 2010-13-07 gives MMM_7. With no entry line, or an empty file, year and day are 0.
    const Case cases[] = {
        {"\r\nQPX> Sun 2010-03-14 10:00:00.000  [a] [b] DEBUG - old\r\nQPX> Mon 2010-03-15 10:00:00.000  [a] [b] "
         "DEBUG - x",
         "Orvane_QPX_Logs_2010/Orvane_QPX_Logs_MAR/MAR_14_test.log"},
        {"\r\nQPX> Mon 2010-03-15 09:00:00.000  [a] [b] DEBUG - today", nullptr},
        {"no entry line at all\r\n", "Orvane_QPX_Logs_0/Orvane_QPX_Logs_MMM/MMM_0_test.log"},
        {"", "Orvane_QPX_Logs_0/Orvane_QPX_Logs_MMM/MMM_0_test.log"},
        {"\r\nQPX> Sun 2010-13-07 10:00:00.000  [a] [b] DEBUG - bad month",
         "Orvane_QPX_Logs_2010/Orvane_QPX_Logs_MMM/MMM_7_test.log"},
        {"\r\nQPX> Sun 1999-00-31 10:00:00.000  [a] [b] DEBUG - month zero",
         "Orvane_QPX_Logs_1999/Orvane_QPX_Logs_MMM/MMM_31_test.log"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.contents);
        for (const auto& e : std::filesystem::directory_iterator(dir_.path())) std::filesystem::remove_all(e);
        WriteFile(dir_ / "test.log", c.contents);
        if (c.archive) {
            // An archive that exists already is appended to.
            std::filesystem::create_directories(std::filesystem::path(dir_ / c.archive).parent_path());
            WriteFile(dir_ / c.archive, "kept\r\n");
        }
        // A new process each time: the date of the last contents is process state.
        pid_t pid = 0;
        // On Linux this path names the running program, so the child is this same test binary. It
        // inherits the current folder, which is where it opens test.log.
        char* const argv[] = {const_cast<char*>("/proc/self/exe"), nullptr};
        const std::string env = std::string(kOpenOnlyEnv) + "=1";
        // This list replaces the whole environment, so settings of the caller such as
        // KELVARA_LOG_DEBUG do not reach the child. TZ must be named again for the same reason.
        char* const envp[] = {const_cast<char*>(env.c_str()), const_cast<char*>("TZ=UTC0"), nullptr};
        ASSERT_EQ(posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, argv, envp), 0);
        int status = 0;
        // The child must have ended before its files are read; the next line then rules out a
        // crash or a failed start-up.
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        const std::string now = Read("test.log");
        if (c.archive) {
            EXPECT_EQ(Read(c.archive), std::string("kept\r\n") + c.contents);
            // An empty text is found at position 0 of anything, so the empty case expects 0 where
            // the others expect no hit.
            EXPECT_EQ(now.find(c.contents), c.contents[0] ? std::string::npos : 0u);
            EXPECT_EQ(now.rfind("\r\nQPX> " + kStamp, 0), 0u) << now;
        } else {
            // Contents of the current day stay at the front of the file and no archive folder
            // appears; the opening entry is added behind them.
            EXPECT_EQ(now.rfind(c.contents, 0), 0u) << now;
            EXPECT_EQ(Listing(), "test.log\n");
        }
    }
}

TEST_F(LogTest, FailedArchiveCopyMovesTheLogAsideAndSaysSo) {
    ItInitQPXLog("main", "main", "test.log", 1);
    CaptureStdout();
    ItUpdateQPXLog("s", "f", "day one", QPX_LOG_INFO);
    const std::string firstDay = Read("test.log");
    // A folder in the archive file's place makes the copy fail.
    std::filesystem::create_directories(dir_ / "Orvane_QPX_Logs_2010/Orvane_QPX_Logs_MAR/MAR_15_test.log");
    SetClock(2010, 3, 16, 8, 0, 0);
    ItUpdateQPXLog("s", "f", "day two", QPX_LOG_INFO);
    GetCapturedStdout();
    // When the copy fails, the log is moved instead, to the archive name with "1" added, so the
    // day's entries are kept in full.
    EXPECT_EQ(Read("Orvane_QPX_Logs_2010/Orvane_QPX_Logs_MAR/MAR_15_test.log1"), firstDay);
    // The new file's banner has the extra error line, the one difference from a normal date
    // change.
    EXPECT_TRUE(std::regex_match(Read("test.log"),
                                 std::regex(BannerRegex(LogPath(), true) + "\r\nQPX> Tue 2010-03-16 08:00:00.000  "
                                                                           "\\[s\\] \\[f\\] INFO - day two")))
        << Read("test.log");
}

TEST_F(LogTest, LogThatCanBeNeitherCopiedNorMovedStopsFileOutput) {
    ItInitQPXLog("main", "main", "test.log", 1);
    CaptureStdout();
    ItUpdateQPXLog("s", "f", "day one", QPX_LOG_INFO);
    const std::string firstDay = Read("test.log");
    const std::string archive = "Orvane_QPX_Logs_2010/Orvane_QPX_Logs_MAR/MAR_15_test.log";
    std::filesystem::create_directories(dir_ / archive);
    // Blocks the second way out as well: the folder above stops the copy, and this file holds the
    // name the log would be moved to.
    WriteFile(dir_ / (archive + "1"), "an older moved log");
    SetClock(2010, 3, 16, 8, 0, 0);
    CaptureStderr();
    ItUpdateQPXLog("s", "f", "day two", QPX_LOG_INFO);
    // A second entry shows that file output stays off after the failure and is not tried on the
    // old log again.
    ItUpdateQPXLog("s", "f", "day two again", QPX_LOG_INFO);
    const std::string err = GetCapturedStderr();
    const std::string out = GetCapturedStdout();
    EXPECT_EQ(Read(archive + "1"), "an older moved log");  // never replaced
    // The old day's log stays in place unchanged; the new day's entries must not be mixed into it.
    EXPECT_EQ(Read("test.log"), firstDay);
    EXPECT_NE(out.find("Logging disabled."), std::string::npos);
    EXPECT_NE(out.find("INFO - day two again"), std::string::npos);  // console goes on
    // The failure is reported as a failed opening on stderr, while the notice that logging is
    // disabled goes to stdout.
    EXPECT_NE(err.find("Open logfile " + LogPath() + " failed!"), std::string::npos) << err;
}

// Someone removes the log, or rotates it away, while the program runs: the
// next entry starts a new file at the log path, and the day's archive step
// still works on it.
TEST_F(LogTest, LogRemovedOrRotatedAwayIsOpenedAgainAtItsPath) {
    struct Case {
        const char* what;
        const char* movedTo;  // nullptr: removed
    };
    const Case cases[] = {{"removed", nullptr}, {"rotated", "test.log.1"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (const auto& e : std::filesystem::directory_iterator(dir_.path())) std::filesystem::remove_all(e);
        // The round before left the clock on March 16; without going back, the stamps and the
        // MAR_15 archive name below would not fit.
        SetClock(2010, 3, 15, 14, 2, 7, 45);
        CaptureStdout();
        CaptureStderr();
        ItInitQPXLog("main", "main", "test.log", 1);
        ItUpdateQPXLog("s", "f", "before", QPX_LOG_INFO);
        const std::string before = Read("test.log");
        if (c.movedTo)
            std::filesystem::rename(dir_ / "test.log", dir_ / c.movedTo);
        else
            std::filesystem::remove(dir_ / "test.log");
        // The program still holds the old file open here, and a write to it would succeed unseen.
        // The path itself has to be looked at before the entry is written.
        ItUpdateQPXLog("s", "f", "after", QPX_LOG_INFO);
        // The tail must follow its entry into the new file, not the one that was moved or removed.
        ItUpdateQPXLog_no_tag(" and its tail", 0, QPX_LOG_INFO);
        const std::string reopened = Read("test.log");
        SetClock(2010, 3, 16, 8, 0, 0);
        ItUpdateQPXLog("s", "f", "next day", QPX_LOG_INFO);
        ItTurnOffQPXLog();
        const std::string err = GetCapturedStderr(), out = GetCapturedStdout();

        EXPECT_TRUE(std::regex_match(reopened, std::regex(BannerRegex(LogPath(), false) + "\r\nQPX> " + kStamp +
                                                          "  \\[s\\] \\[f\\] INFO - after and its tail")))
            << reopened;
        if (c.movedTo) {
            // The moved file ends with "before": nothing was written to it after the rename.
            EXPECT_EQ(Read(c.movedTo), before);
        }
        // The new file begins with a bare banner, yet it is archived under March 15, so the date
        // of the contents is still known after the log was opened again.
        EXPECT_EQ(Read("Orvane_QPX_Logs_2010/Orvane_QPX_Logs_MAR/MAR_15_test.log"), reopened);
        EXPECT_NE(Read("test.log").find("INFO - next day"), std::string::npos) << Read("test.log");
        EXPECT_EQ(err.find("failed!"), std::string::npos) << err;
        EXPECT_EQ(out.find("Logging disabled"), std::string::npos) << out;
    }
}

TEST_F(LogTest, LogThatCannotBeOpenedLeavesTheConsole) {
    CaptureStdout();
    CaptureStderr();
    // The folder does not exist and is not created: the listing at the end is empty. The console
    // carries on alone, with the reason on stderr and the notice on stdout.
    ItInitQPXLog("main", "main", "missing-folder/test.log", 1);
    ItUpdateQPXLog("s", "f", "still shown", QPX_LOG_INFO);
    const std::string out = GetCapturedStdout(), err = GetCapturedStderr();
    EXPECT_NE(err.find("\nOpen logfile " + LogPath("missing-folder/test.log") + " failed! error="),
              std::string::npos)
        << err;
    EXPECT_NE(out.find("\nLogging disabled. QPX Agent output will appear on console only."), std::string::npos);
    EXPECT_NE(out.find("INFO - still shown"), std::string::npos);
    EXPECT_EQ(Listing(), "");
}

TEST_F(LogTest, ClosingTwiceAndLoggingAfterClose) {
    ItInitQPXLog("main", "main", "test.log", 1);
    ItUpdateQPXLog("s", "f", "before", QPX_LOG_INFO);
    CaptureStdout();
    ItTurnOffQPXLog();
    ItTurnOffQPXLog();
    ItUpdateQPXLog("s", "f", "after", QPX_LOG_INFO);
    ItUpdateQPXLog_no_tag("more", 0, QPX_LOG_INFO);
    // An exact match proves three things at once: the second close prints nothing, and neither the
    // entry nor the continuation after closing reaches the console. The capture begins after
    // opening, so the opening line is not part of it.
    EXPECT_EQ(GetCapturedStdout(), "\nLog file " + LogPath() + " closed.\n");
    EXPECT_EQ(Read("test.log").find("after"), std::string::npos);
    // Opening again appends to the same file.
    ItInitQPXLog("main", "main", "test.log", 1);
    CaptureStdout();
    ItUpdateQPXLog("s", "f", "reopened", QPX_LOG_INFO);
    GetCapturedStdout();
    const std::string file = Read("test.log");
    EXPECT_LT(file.find("INFO - before"), file.find("INFO - reopened"));
}
