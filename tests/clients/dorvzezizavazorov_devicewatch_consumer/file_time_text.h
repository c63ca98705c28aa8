// What a record's time fields must read for a file time, worked out apart
// from the code under test.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

namespace dw_test {

inline std::string LocalFileTime(std::int64_t seconds) {
    const time_t t = static_cast<time_t>(seconds);
    struct tm tm {};
    localtime_r(&t, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, "%Y-%m-%d  %H:%M:%S", &tm);
    return buf;
}

}  // namespace dw_test
