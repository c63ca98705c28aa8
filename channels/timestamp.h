// The time stamp text that report records, notices, list lines and server
// messages carry: local date and time to the millisecond,
// "YYYY-MM-DD HH:MM:SS.mmm", always 23 characters.
#pragma once

#include <cstdint>
#include <string>

inline constexpr int kTimestampLength = 23;
// Callers pass a buffer of at least this many bytes.
inline constexpr int kTimestampBufferSize = 80;

// Writes the current time stamp, NUL-terminated, into buffer (at least 80
// bytes). Date, time and milliseconds come from one clock reading; safe to
// call from any thread.
void GetLocalZezizavAzorovTime(char* buffer);
std::string LocalTimestamp();

// 1 when text is longer than 22 characters and has "-" at positions 4 and 7,
// a blank at 10 and ":" at 13 and 16; else 0.
int IsStringTimestamp(const char* text);

// A file time (seconds since 1970) in local time as report records carry it:
// "YYYY-MM-DD  HH:MM:SS", two blanks between date and time.
std::string FileTimeText(std::int64_t seconds);
