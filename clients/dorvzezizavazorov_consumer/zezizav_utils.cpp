/*
 * Compares time stamps and searches text without regard to case. IsDateTimeInPast() splits each
 * stamp into a day number and an HHMMSS number, then compares days first and times only on equal
 * days. Fields are read at fixed positions, as in "YYYY-MM-DD HH:MM:SS", and nothing checks their
 * ranges.
 */
#include "clients/dorvzezizavazorov_consumer/zezizav_utils.h"

#include <algorithm>
#include <cctype>
#include <string>
#include <string_view>

#include "clients/dorvzezizavazorov_consumer/zezizav_log.h"

namespace {

constexpr const char* kSrc = "zezizav_utils";

// Leading decimal digits of s[pos, pos+len), atoi-style (0 when none).
long DigitsAt(std::string_view s, std::size_t pos, std::size_t len) {
    long v = 0;
    for (std::size_t i = pos; i < pos + len && i < s.size(); ++i) {
        // A non-digit ends the number: "1x" gives 1.
        if (!std::isdigit(static_cast<unsigned char>(s[i]))) break;
        v = v * 10 + (s[i] - '0');
    }
    return v;
}

// Days since 1970-01-01 of a proleptic Gregorian date.
long DaysFromCivil(long y, long m, long d) {
    // Years are counted from March, so a leap day falls at the end. 2000-03-01 gives era 5 with
    // doe 0, so 5 * 146097 - 719468 = 11017.
    y -= m <= 2;
    const long era = (y >= 0 ? y : y - 399) / 400;
    const long yoe = y - era * 400;
    const long doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

struct Split {
    long date;
    long time;
};

Split SplitStamp(const char* stamp) {
    std::string_view s(stamp ? stamp : "");
    const std::string date(s.substr(0, std::min<std::size_t>(10, s.size())));
    // With 11 characters or fewer the time is empty and counts as 0.
    const std::string tod(s.size() > 11 ? s.substr(11, 8) : std::string_view{});
    MsLog(kSrc, "IsDateTimeInPast", QPX_LOG_DEBUG, "Datefts is [%s]", date.c_str());
    MsLog(kSrc, "IsDateTimeInPast", QPX_LOG_DEBUG, "Timefts is [%s]", tod.c_str());
    return {DaysFromCivil(DigitsAt(s, 0, 4), DigitsAt(s, 5, 2), DigitsAt(s, 8, 2)), conv_str_time(tod.c_str())};
}

}  // namespace

long conv_str_time(const char* text) {
    std::string_view s(text ? text : "");
    if (s.size() <= 7) return 0;
    return DigitsAt(s, 0, 2) * 10000 + DigitsAt(s, 3, 2) * 100 + DigitsAt(s, 6, 2);
}

int IsDateTimeInPast(const char* a, const char* b) {
    const Split sa = SplitStamp(a);
    const Split sb = SplitStamp(b);
    MsLog(kSrc, "IsDateTimeInPast", QPX_LOG_DEBUG, "LongDatefts1 is [%ld] and LongTimefts1 is [%ld]", sa.date, sa.time);
    MsLog(kSrc, "IsDateTimeInPast", QPX_LOG_DEBUG, "LongDatefts2 is [%ld] and LongTimefts2 is [%ld]", sb.date, sb.time);
    const long days = sa.date - sb.date;
    // Only the sign counts: 10:00:00 less 09:59:59 is 100000 - 95959 = 4041, not one second.
    const long csecs = sa.time - sb.time;
    MsLog(kSrc, "IsDateTimeInPast", QPX_LOG_DEBUG, "days is [%ld] and csecs is [%ld]", days, csecs);
    return (days > 0 || (days == 0 && csecs >= 0)) ? 1 : 0;
}

int IsISubstring(const char* text, const char* part) {
    if (!text || !part) return 0;
    std::string_view t(text), p(part);
    auto eq = [](char x, char y) {
        return std::toupper(static_cast<unsigned char>(x)) == std::toupper(static_cast<unsigned char>(y));
    };
    // An empty part is found in a text that is not empty, but not in an empty one.
    return std::search(t.begin(), t.end(), p.begin(), p.end(), eq) != t.end() ? 1 : 0;
}

int can_determine_windows_exe() { return 1; }
