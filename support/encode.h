// Field cipher of the server's control messages: each clear byte XORed with
// the repeating key and written as two upper-case hex digits. The key is a
// setting handed in by the caller and is never logged.
#pragma once

#include <cstddef>

// Longest cipher text my_encrypt writes (1,024,000 clear bytes).
inline constexpr std::size_t kMaxCipherChars = 2048000;
// encrypt()'s own field: 49,152 hex characters and the NUL.
inline constexpr std::size_t kEncryptFieldChars = 49152;
extern char g_Encrypt[kEncryptFieldChars + 1];

// Enciphers text into out (capacity bytes, NUL included). A text longer than
// the field or the 2,048,000-character cap is cut after logging
// "DATA LOSS DETECTED!"; returns 1 then, else 0.
int my_encrypt(const char* text, char* out, std::size_t capacity, const char* key);
// Deciphers hex pairs (either case; a last odd digit is ignored) into out
// (capacity bytes, NUL included). Returns 0, or -1 (out then empty) when a
// pair is not hexadecimal or the clear text and its NUL do not fit: a
// message is never handed on cut.
int my_decrypt(const char* cipher, char* out, std::size_t capacity, const char* key);
// Enciphers the first 24,576 bytes of text into g_Encrypt and returns it.
char* encrypt(const char* text, const char* key);
