/*
 * Formats a message into a string of just the needed size and passes it to the product log.
 */
#include "clients/dorvzezizavazorov_consumer/zezizav_log.h"

#include <cstdarg>
#include <cstdio>
#include <string>

void MsLog(const char* source, const char* function, int level, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    va_list copy;
    va_copy(copy, ap);
    // Measures only; a va_list cannot be read twice, hence the copy.
    const int n = std::vsnprintf(nullptr, 0, fmt, copy);
    va_end(copy);
    std::string text;
    if (n > 0) {
        text.resize(static_cast<std::size_t>(n) + 1);
        std::vsnprintf(text.data(), text.size(), fmt, ap);
        text.resize(static_cast<std::size_t>(n));
    }
    va_end(ap);
    ItUpdateQPXLog(source, function, text.c_str(), level);
}
