/*
 * Pins down the string helpers' edge cases: null and empty input, bytes above 0x7F, and writes
 * that must stop at a given count. The in-place helpers run on buffers filled with a known
 * character, so a write past the limit shows up as a changed byte.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "support/stringutils.h"

TEST(StringUtils, StrDupCopiesOrReturnsNone) {
    EXPECT_EQ(strDup(nullptr), nullptr);
    const char* src = "path|with bytes \xE9";
    char* copy = strDup(src);
    ASSERT_NE(copy, nullptr);
    EXPECT_NE(copy, src);
    EXPECT_STREQ(copy, src);
    // The copy belongs to the caller and is released with free, so strDup must allocate from the
    // malloc family.
    std::free(copy);
}

TEST(StringUtils, IsInteger) {
    // Only the form counts: a lone sign passes, and so do twenty digits, which no 64-bit integer
    // can hold.
    const std::pair<const char*, int> cases[] = {
        {nullptr, 0}, {"", 0},   {"12a", 0},  {"+", 1},   {"-", 1},     {"-7", 1},  {"007", 1},
        {"5", 1},     {"a1", 0}, {"1-2", 0},  {"+-1", 0}, {" 1", 0},    {"1 ", 0},  {"99999999999999999999", 1},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(isInteger(text), expected) << (text ? text : "(null)");
}

TEST(StringUtils, ClearStringZeroesExactlyCount) {
    char buf[8];
    std::memset(buf, 'x', sizeof buf);
    ClearString(buf, 5);
    // The explicit length keeps the zero bytes in the comparison.
    EXPECT_EQ(std::string(buf, 8), std::string(5, '\0') + "xxx");
}

TEST(StringUtils, FixStringForInvalidCharacters) {
    struct Case {
        std::string text;
        std::size_t bufferSize;
        std::string expected;
    };
    const Case cases[] = {
        {"plain ASCII \x7F text", 64, "plain ASCII \x7F text"},
        {"caf\xE9", 64, "caf<E9>"},
        {"\x80\xFF\xC3\xA9", 64, "<80><FF><C3><A9>"},  // n high bytes grow to 4n characters
        {"", 64, ""},
        {"ab\xE9", 8, "ab<E9>"},                          // 6 characters fit in 8
        {"ab\xE9", 7, "ab<E9>"},                          // exactly size - 1
        {"ab\xE9\xE9", 7, "ab<E9>"},                      // cut at size - 1
        {"ab\xE9\xE9", 5, "ab<E"},                        // an escape may be cut
        {"abc", 1, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text + " / " + std::to_string(c.bufferSize));
        // The text may be longer than the stated size: "abc" with size 1 gets max(1, 4) + 4 = 8
        // bytes, the last four being guards.
        std::vector<char> buf(std::max<std::size_t>(c.bufferSize, c.text.size() + 1) + 4, '#');
        std::memcpy(buf.data(), c.text.c_str(), c.text.size() + 1);
        EXPECT_EQ(FixStringForInvalidCharacters(buf.data(), c.bufferSize), 0);
        EXPECT_EQ(std::string(buf.data()), c.expected);
        // Nothing written past the stated buffer size.
        for (std::size_t i = std::max(c.bufferSize, c.text.size() + 1); i < buf.size(); ++i) EXPECT_EQ(buf[i], '#');
    }
    EXPECT_EQ(FixStringForInvalidCharacters(nullptr, 10), 0);
}
