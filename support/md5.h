// MD5 message digest (RFC 1321), our own code: the system carries no crypto
// library.
#pragma once

#include <cstdint>

namespace kelvara::md5 {

struct MD5_CTX {
    std::uint32_t state[4];
    std::uint32_t count[2];  // message length in bits, low word first
    unsigned char buffer[64];
};

void MD5Init(MD5_CTX* ctx);
void MD5Update(MD5_CTX* ctx, const unsigned char* input, unsigned int inputLen);
// Pads, writes the 16 digest bytes and wipes the context.
void MD5Final(unsigned char digest[16], MD5_CTX* ctx);

}  // namespace kelvara::md5
