/*
 * Writes text as the hex digits of its bytes XORed with a repeating key, and turns such text back.
 * Encipher does the work both for my_encrypt, which fills the caller's buffer, and for encrypt,
 * which replaces the text in g_Encrypt on each call. my_decrypt applies the same XOR to each
 * decoded pair. With a null or empty key the bytes are only hex coded.
 */
#include "support/encode.h"

#include <cstring>
#include <string>

#include "support/ItQPX_Logging.h"

char g_Encrypt[kEncryptFieldChars + 1];

namespace {

constexpr const char* kSource = "encode";

// Enciphers at most maxChars hex characters (an even count) into out;
// true when the whole text fitted.
bool Encipher(const char* text, char* out, std::size_t maxChars, const char* key, const char* function) {
    std::size_t n = text ? std::strlen(text) : 0;
    ItUpdateQPXLog(kSource, function, ("dataLen = [" + std::to_string(n) + "]").c_str(), QPX_LOG_DEBUG);
    bool whole = true;
    // Each byte takes two characters. With maxChars 4, a text of three bytes needs 6, so n drops
    // to 2 and four characters and the NUL are written. out must hold maxChars + 1.
    if (2 * n > maxChars) {
        ItUpdateQPXLog(kSource, function, "DATA LOSS DETECTED!", QPX_LOG_ERROR);
        n = maxChars / 2;
        whole = false;
    }
    static constexpr char digits[] = "0123456789ABCDEF";
    const std::size_t k = key ? std::strlen(key) : 0;
    for (std::size_t i = 0; i < n; ++i) {
        // 'A' (0x41) with the key character '1' (0x31) gives 0x70, written as "70". A byte equal
        // to its key character gives 0, which the hex form keeps from ending the string early.
        const auto b = static_cast<unsigned char>(text[i] ^ (k ? key[i % k] : 0));
        out[2 * i] = digits[b >> 4];
        out[2 * i + 1] = digits[b & 15];
    }
    out[2 * n] = '\0';
    return whole;
}

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    // A value no digit can have, so my_decrypt can tell a bad character from a "0".
    return -1;
}

}  // namespace

int my_encrypt(const char* text, char* out, std::size_t capacity, const char* key) {
    if (!out || capacity == 0) return 1;
    // One character is kept for the NUL and the rest is rounded down to an even count: a capacity
    // of 10 leaves 9, then 8, enough for four clear bytes.
    const std::size_t room = (capacity - 1) & ~std::size_t{1};
    const bool whole = Encipher(text, out, room < kMaxCipherChars ? room : kMaxCipherChars, key, "my_encrypt");
    ItUpdateQPXLog(kSource, "my_encrypt", "LEAVING  encryption", QPX_LOG_DEBUG);
    return whole ? 0 : 1;
}

char* encrypt(const char* text, const char* key) {
    Encipher(text, g_Encrypt, kEncryptFieldChars, key, "encrypt");
    ItUpdateQPXLog(kSource, "encrypt", (std::string("g_Encrypt[") + g_Encrypt + "]").c_str(), QPX_LOG_DEBUG);
    ItUpdateQPXLog(kSource, "encrypt", "Return from encrypt", QPX_LOG_DEBUG);
    return g_Encrypt;
}

int my_decrypt(const char* cipher, char* out, std::size_t capacity, const char* key) {
    if (!out || capacity == 0) return -1;
    std::size_t n = cipher ? std::strlen(cipher) / 2 : 0;
    ItUpdateQPXLog(kSource, "my_decrypt", "Entering my_decrypt!", QPX_LOG_DEBUG);
    ItUpdateQPXLog(kSource, "my_decrypt", ("dataLen = [" + std::to_string(n) + "]").c_str(), QPX_LOG_DEBUG);
    // A cut server message could be acted on as if it were complete: a text
    // that does not fit fails whole, like a bad pair.
    if (n > capacity - 1) {
        ItUpdateQPXLog(kSource, "my_decrypt", "DATA LOSS DETECTED!", QPX_LOG_ERROR);
        out[0] = '\0';
        return -1;
    }
    // Check every pair first, so a bad text leaves no partial clear text behind.
    for (std::size_t i = 0; i < 2 * n; ++i) {
        if (HexValue(cipher[i]) < 0) {
            ItUpdateQPXLog(kSource, "my_decrypt", "Cipher text is not hexadecimal.", QPX_LOG_ERROR);
            out[0] = '\0';
            return -1;
        }
    }
    const std::size_t k = key ? std::strlen(key) : 0;
    for (std::size_t i = 0; i < n; ++i) {
        // The pair "70" gives 0x70, and XOR with the key character '1' (0x31) brings back 'A'
        // (0x41).
        const int b = HexValue(cipher[2 * i]) << 4 | HexValue(cipher[2 * i + 1]);
        out[i] = static_cast<char>(b ^ (k ? key[i % k] : 0));
    }
    out[n] = '\0';
    return 0;
}
