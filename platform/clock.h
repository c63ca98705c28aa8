// Sleeping, the monotonic tick counter and local time with milliseconds.
#pragma once

#include <cstdint>

#include "platform/win_types.h"

namespace plat {

struct SYSTEMTIME {
    WORD wYear;
    WORD wMonth;      // 1..12
    WORD wDayOfWeek;  // 0 = Sunday
    WORD wDay;
    WORD wHour;
    WORD wMinute;
    WORD wSecond;
    WORD wMilliseconds;
};

// Sleeps the whole time even when signals arrive; INFINITE never returns.
void Sleep(DWORD milliseconds);
// Milliseconds on CLOCK_MONOTONIC (never goes back, ignores clock changes).
std::uint64_t GetTickCount64();
DWORD GetTickCount();  // wraps after 49.7 days; prefer GetTickCount64
// Local date and time from one CLOCK_REALTIME reading, so seconds and
// milliseconds always belong together.
void GetLocalTime(SYSTEMTIME* out);

}  // namespace plat
