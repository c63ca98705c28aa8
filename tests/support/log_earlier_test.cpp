// Product log, earlier revision (service host and patch prompt).
#include <gtest/gtest.h>

#include "log_fixture.h"

using namespace kelvara_test;
using ::testing::internal::CaptureStderr;
using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStderr;
using ::testing::internal::GetCapturedStdout;

using EarlierLogTest = LogTest;

namespace {
// The fixture's starting clock as an entry prints it: 14:02:07 plus 45 ms.
const std::string kStamp = "Mon 2010-03-15 14:02:07.045";
}

TEST_F(EarlierLogTest, DebugZeroKeepsAQuietFileAtInfo) {
    CaptureStdout();
    CaptureStderr();
    ItInitQPXLog("svc", "main", "svc.log", 0);
    struct Case {
        int level;
        const char* text;  // nullptr: below the threshold
    };
    // With debug 0 the threshold is 4, so levels 0 to 3 are dropped. Level 4 is INFO here; 5 and 9
    // have no name, so just the dash remains.
    const Case cases[] = {{0, nullptr}, {1, nullptr}, {2, nullptr}, {3, nullptr},
                          {4, "INFO - "}, {5, "- "},   {9, "- "}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.level);
        const std::string before = Read("svc.log");
        ItUpdateQPXLog("s", "f", "x", c.level);
        ItUpdateQPXLog_no_tag(" tail", 0, c.level);
        const std::string added = Read("svc.log").substr(before.size());
        // A dropped entry takes its tail with it: for levels 0 to 3 neither "x" nor " tail" may
        // appear.
        EXPECT_EQ(added, c.text ? "\r\nQPX> " + kStamp + "  [s] [f] " + c.text + "x tail" : "");
    }
    EXPECT_EQ(GetCapturedStdout(), "");
    EXPECT_EQ(GetCapturedStderr(), "");
    // The banner entry goes in at the threshold's level.
    EXPECT_EQ(Read("svc.log").rfind("\r\nQPX> " + kStamp + "  [svc] [main] INFO - \r\n", 0), 0u);
}

TEST_F(EarlierLogTest, DebugOnGivesEveryLevelOnTheConsole) {
    CaptureStdout();
    ItInitQPXLog("svc", "main", "svc.log", 1);
    ItUpdateQPXLog("s", "f", "dbg", QPX_LOG_DEBUG);
    ItUpdateQPXLog("s", "f", "info", QPX_LOG_INFO_EARLIER);
    const std::string out = GetCapturedStdout();
    // Console entries end without a newline, so the text stops right after "info". The opening
    // banner is absent here because it goes to the file.
    EXPECT_EQ(out, "\nLogging to file " + LogPath("svc.log") + ".\n" + kStamp + "  [s] [f] DEBUG - dbg\n" + kStamp +
                       "  [s] [f] INFO - info");
}

TEST_F(EarlierLogTest, FailedArchiveCopyKeepsWritingTheSameFile) {
    ItInitQPXLog("svc", "main", "svc.log", 0);
    ItUpdateQPXLog("s", "f", "day one", QPX_LOG_INFO_EARLIER);
    const std::string firstDay = Read("svc.log");
    std::filesystem::create_directories(dir_ / "Orvane_QPX_Logs_2010/Orvane_QPX_Logs_MAR/MAR_15_svc.log");
    SetClock(2010, 3, 16, 8, 0, 0);
    ItUpdateQPXLog("s", "f", "day two", QPX_LOG_INFO_EARLIER);
    // The second day's entry follows the first day's with no banner between, and no file with "1"
    // added is made: after a failed copy the log stays where it is.
    EXPECT_EQ(Read("svc.log"), firstDay + "\r\nQPX> Tue 2010-03-16 08:00:00.000  [s] [f] INFO - day two");
    EXPECT_FALSE(Exists("Orvane_QPX_Logs_2010/Orvane_QPX_Logs_MAR/MAR_15_svc.log1"));
}

TEST_F(EarlierLogTest, DateChangeArchivesLikeTheCurrentRevision) {
    ItInitQPXLog("svc", "main", "svc.log", 0);
    ItUpdateQPXLog("s", "f", "day one", QPX_LOG_INFO_EARLIER);
    const std::string firstDay = Read("svc.log");
    // Day and month change together, so the archive name shows which date is used: that of the old
    // contents, March 15, not the new April date.
    SetClock(2010, 4, 1, 0, 0, 1);
    ItUpdateQPXLog("s", "f", "april", QPX_LOG_INFO_EARLIER);
    EXPECT_EQ(Read("Orvane_QPX_Logs_2010/Orvane_QPX_Logs_MAR/MAR_15_svc.log"), firstDay);
    const std::string now = Read("svc.log");
    // A file begun after archiving starts with the bare banner, whereas one begun by ItInitQPXLog
    // has an entry prefix in front of it.
    EXPECT_EQ(now.rfind("\r\n" + LogPath("svc.log") + "\r\n", 0), 0u) << now;
    EXPECT_NE(now.find("INFO - april"), std::string::npos);
}

// The service host runs for months: a log removed or rotated away by hand
// must not swallow its entries.
TEST_F(EarlierLogTest, LogRemovedOrRotatedAwayIsOpenedAgainAtItsPath) {
    ItInitQPXLog("svc", "main", "svc.log", 0);
    ItUpdateQPXLog("s", "f", "first", QPX_LOG_INFO_EARLIER);
    const std::string first = Read("svc.log");
    // A rename leaves an open stream attached to the moved file, so without a look at the path
    // "second" would land in svc.log.1.
    std::filesystem::rename(dir_ / "svc.log", dir_ / "svc.log.1");
    ItUpdateQPXLog("s", "f", "second", QPX_LOG_INFO_EARLIER);
    const std::string second = Read("svc.log");
    std::filesystem::remove(dir_ / "svc.log");
    ItUpdateQPXLog("s", "f", "third", QPX_LOG_INFO_EARLIER);
    ItUpdateQPXLog("s", "f", "fourth", QPX_LOG_INFO_EARLIER);

    EXPECT_EQ(Read("svc.log.1"), first);
    EXPECT_EQ(second.rfind("\r\n" + LogPath("svc.log") + "\r\n", 0), 0u) << second;
    EXPECT_NE(second.find("INFO - second"), std::string::npos) << second;
    const std::string now = Read("svc.log");
    EXPECT_EQ(now.find("INFO - second"), std::string::npos) << now;
    // Third and fourth stand side by side: the file is opened again once, and the next entry goes
    // on without another banner.
    EXPECT_NE(now.find("[s] [f] INFO - third\r\nQPX> " + kStamp + "  [s] [f] INFO - fourth"), std::string::npos)
        << now;
}
