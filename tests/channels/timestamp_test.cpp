#include "channels/timestamp.h"

#include <gtest/gtest.h>

#include <ctime>
#include <regex>
#include <string>
#include <vector>

namespace {

// time() reads the coarse clock, which can trail the clock the stamp is
// taken from by a tick; the test's bounds come from the precise one.
std::time_t Now() {
    struct timespec ts {};
    clock_gettime(CLOCK_REALTIME, &ts);
    return ts.tv_sec;
}

std::string SecondsText(std::time_t t) {
    struct tm local {};
    localtime_r(&t, &local);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &local);
    return buf;
}

TEST(TimestampTest, FormatAndClock) {
    const std::regex form(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3})");
    std::time_t before = Now();
    char buf[kTimestampBufferSize] = {};
    GetLocalZezizavAzorovTime(buf);
    std::time_t after = Now();
    std::string stamp = buf;
    ASSERT_EQ(stamp.size(), 23u);
    EXPECT_TRUE(std::regex_match(stamp, form)) << stamp;
    EXPECT_EQ(IsStringTimestamp(buf), 1);
    std::string seconds = stamp.substr(0, 19);
    EXPECT_GE(seconds, SecondsText(before));
    EXPECT_LE(seconds, SecondsText(after));

    // Later stamps never sort before earlier ones.
    std::string previous = stamp;
    for (int i = 0; i < 200; ++i) {
        std::string next = LocalTimestamp();
        ASSERT_TRUE(std::regex_match(next, form)) << next;
        ASSERT_GE(next, previous);
        previous = next;
    }
}

TEST(TimestampTest, IsStringTimestamp) {
    const std::vector<std::pair<const char*, int>> cases = {
        {"2010-05-04 13:07:09.042", 1},
        {"2010-05-04 13:07:09.04", 0},           // 22 characters, separators right
        {"2010-05-04 13:07:09.042|/opt/x|", 1},  // a record starting with a stamp
        {"2010-05-04  13:07:09.04", 0},          // file-time form: blank at 10, ":" moved
        {"2010/05/04 13:07:09.042", 0},
        {"2010-05-04T13:07:09.042", 0},
        {"2010-05-04 13-07:09.042", 0},
        {"abcd-ef-gh ij:kl:mn.opq", 1},          // only the separators are checked
        {"", 0},
        {nullptr, 0},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(IsStringTimestamp(text), expected) << (text ? text : "null");
}

}  // namespace
