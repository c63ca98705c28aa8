/*
 * Small helpers for C strings and buffers that accept null pointers; the caller owns the memory
 * throughout, including the copy from strDup.
 */
#include "support/stringutils.h"

#include <cstdlib>
#include <cstring>
#include <string>

char* strDup(const char* text) {
    if (!text) return nullptr;
    const std::size_t n = std::strlen(text) + 1;
    auto* copy = static_cast<char*>(std::malloc(n));
    if (copy) std::memcpy(copy, text, n);
    return copy;
}

// Checks the form only, not the range: "-12" passes, "1 2" does not, and a number too large for an
// int still gives 1.
int isInteger(const char* text) {
    if (!text || !*text) return 0;
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    if (!(text[0] == '+' || text[0] == '-' || digit(text[0]))) return 0;
    for (const char* p = text + 1; *p; ++p)
        if (!digit(*p)) return 0;
    return 1;
}

void ClearString(void* buffer, std::size_t count) {
    if (buffer && count) std::memset(buffer, 0, count);
}

int FixStringForInvalidCharacters(char* text, std::size_t bufferSize) {
    if (!text || !*text || bufferSize == 0) return 0;
    static constexpr char digits[] = "0123456789ABCDEF";
    // Built aside because one byte can grow to four, which would overwrite text not yet read. Byte
    // 0xE9 becomes "<E9>"; with a bufferSize of 4 only "<E9" is left.
    std::string fixed;
    const std::size_t len = std::strlen(text);
    fixed.reserve(4 * len);
    for (std::size_t i = 0; i < len; ++i) {
        const auto b = static_cast<unsigned char>(text[i]);
        if (b < 0x80) {
            fixed += static_cast<char>(b);
        } else {
            fixed += '<';
            fixed += digits[b >> 4];
            fixed += digits[b & 15];
            fixed += '>';
        }
    }
    const std::size_t n = fixed.size() < bufferSize ? fixed.size() : bufferSize - 1;
    std::memcpy(text, fixed.data(), n);
    text[n] = '\0';
    return 0;
}
