/*
 * Turns clock readings and file times into local date-and-time text, and recognises such text by
 * its separators alone, without checking digits.
 */
#include "channels/timestamp.h"

#include <cstdio>
#include <cstring>
#include <ctime>

#include "platform/clock.h"

void GetLocalZezizavAzorovTime(char* buffer) {
    if (!buffer) return;
    // The platform's one local-time reading: seconds and milliseconds always
    // belong together.
    plat::SYSTEMTIME t{};
    plat::GetLocalTime(&t);
    std::snprintf(buffer, kTimestampBufferSize, "%04d-%02d-%02d %02d:%02d:%02d.%03d", t.wYear, t.wMonth, t.wDay,
                  t.wHour, t.wMinute, t.wSecond, t.wMilliseconds);
}

std::string LocalTimestamp() {
    char buf[kTimestampBufferSize] = {};
    GetLocalZezizavAzorovTime(buf);
    return buf;
}

int IsStringTimestamp(const char* text) {
    if (!text) return 0;
    // strnlen stops after 23 characters, so a long text is not scanned to its end; past this test
    // the indexes up to 16 are within the text.
    if (strnlen(text, kTimestampLength) <= kTimestampLength - 1) return 0;
    return text[4] == '-' && text[7] == '-' && text[10] == ' ' && text[13] == ':' && text[16] == ':';
}

std::string FileTimeText(std::int64_t seconds) {
    const time_t t = static_cast<time_t>(seconds);
    struct tm local {};
    localtime_r(&t, &local);
    char buf[64];
    // tm_year counts from 1900 and tm_mon from 0: 124 and 2 print as 2024-03.
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d  %02d:%02d:%02d", local.tm_year + 1900, local.tm_mon + 1,
                  local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    return buf;
}
