// MD5 message digest (RFC 1321), computed by libcrypto behind the interface
// the system has always used. A context owns its libcrypto context: it can be
// moved, not copied, and frees it when it goes, finished or not.
#pragma once

#include <cstdint>

#include "support/libcrypto_digest.h"

namespace kelvara::md5 {

struct MD5_CTX {
    kelvara::libcrypto::Context library;
    bool running = false;  // started, not finished, nothing failed
};

void MD5Init(MD5_CTX* ctx);
void MD5Update(MD5_CTX* ctx, const unsigned char* input, unsigned int inputLen);
// Writes the 16 digest bytes; 0. -1 when libcrypto failed at any step or the
// context was not started or is finished: the bytes are then all zero (the
// text of 32 "0" the system shows for a file it could not hash). MD5Init
// starts it again.
int MD5Final(unsigned char digest[16], MD5_CTX* ctx);

}  // namespace kelvara::md5
