#include "clients/dorvagent_nonservice_consumer/timestamp.h"

#include <cstdio>
#include <cstring>
#include <ctime>

void GetLocalZezizavAzorovTime(char* buffer) {
    if (!buffer) return;
    // One reading for seconds and milliseconds, so the text never pairs the
    // milliseconds of one second with the next second.
    struct timespec now {};
    clock_gettime(CLOCK_REALTIME, &now);
    struct tm local {};
    localtime_r(&now.tv_sec, &local);
    char work[kTimestampBufferSize];
    if (std::strftime(work, sizeof work, "%Y-%m-%d %H:%M:%S", &local) == 0) work[0] = '\0';
    std::snprintf(buffer, kTimestampBufferSize, "%s.%.3ld", work, static_cast<long>(now.tv_nsec / 1000000));
}

std::string LocalTimestamp() {
    char buf[kTimestampBufferSize] = {};
    GetLocalZezizavAzorovTime(buf);
    return buf;
}

int IsStringTimestamp(const char* text) {
    if (!text) return 0;
    if (strnlen(text, kTimestampLength) <= kTimestampLength - 1) return 0;
    return text[4] == '-' && text[7] == '-' && text[10] == ' ' && text[13] == ':' && text[16] == ':';
}
