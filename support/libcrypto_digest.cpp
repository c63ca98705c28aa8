#include "support/libcrypto_digest.h"

#include <openssl/evp.h>

namespace kelvara::libcrypto {
namespace {

// Fetched once for the process: an implicit fetch at every start would cost
// a lookup in libcrypto's tables per file. Kept to the end of the process.
const EVP_MD* Fetched(Algorithm algorithm) {
    static const EVP_MD* const sha1 = EVP_MD_fetch(nullptr, "SHA1", nullptr);
    static const EVP_MD* const md5 = EVP_MD_fetch(nullptr, "MD5", nullptr);
    return algorithm == Algorithm::Sha1 ? sha1 : md5;
}

}  // namespace

void ContextFree::operator()(evp_md_ctx_st* ctx) const noexcept { EVP_MD_CTX_free(ctx); }

bool Start(Context& ctx, Algorithm algorithm) {
    const EVP_MD* md = Fetched(algorithm);
    if (!md) return false;
    if (!ctx) ctx.reset(EVP_MD_CTX_new());
    return ctx && EVP_DigestInit_ex2(ctx.get(), md, nullptr) == 1;
}

bool Feed(Context& ctx, const void* data, std::size_t n) {
    return ctx && EVP_DigestUpdate(ctx.get(), data, n) == 1;
}

bool Finish(Context& ctx, unsigned char* out, std::size_t size) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (!ctx || EVP_DigestFinal_ex(ctx.get(), md, &len) != 1 || len != size) return false;
    for (std::size_t i = 0; i < size; ++i) out[i] = md[i];
    return true;
}

}  // namespace kelvara::libcrypto
