/*
 * Runs MD5 through libcrypto; the running flag carries a failure at any step forward to MD5Final.
 */
#include "support/md5.h"

#include <cstring>

namespace kelvara::md5 {

void MD5Init(MD5_CTX* ctx) { ctx->running = libcrypto::Start(ctx->library, libcrypto::Algorithm::Md5); }

void MD5Update(MD5_CTX* ctx, const unsigned char* input, unsigned int inputLen) {
    if (ctx->running) ctx->running = libcrypto::Feed(ctx->library, input, inputLen);
}

int MD5Final(unsigned char digest[16], MD5_CTX* ctx) {
    const bool done = ctx->running && libcrypto::Finish(ctx->library, digest, 16);
    // Cleared after success too, so a second call cannot finish the same digest again.
    ctx->running = false;
    if (done) return 0;
    std::memset(digest, 0, 16);
    return -1;
}

}  // namespace kelvara::md5
