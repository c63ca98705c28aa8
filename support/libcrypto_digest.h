// libcrypto's digests (SHA-1 and MD5) behind the system's own digest
// contexts: each context owns one libcrypto context, freed with it, and
// every step says whether libcrypto did it.
#pragma once

#include <cstddef>
#include <memory>

struct evp_md_ctx_st;

namespace kelvara::libcrypto {

struct ContextFree {
    void operator()(evp_md_ctx_st* ctx) const noexcept;
};
// Move-only: a digest context is never shared by two owners.
using Context = std::unique_ptr<evp_md_ctx_st, ContextFree>;

enum class Algorithm { Sha1, Md5 };

// Starts a digest in `ctx`, made on first use and reused after; false when
// libcrypto has no such algorithm or no memory.
bool Start(Context& ctx, Algorithm algorithm);
bool Feed(Context& ctx, const void* data, std::size_t n);
// Writes the digest's `size` bytes (20 for SHA-1, 16 for MD5); false when
// libcrypto fails or gives another size.
bool Finish(Context& ctx, unsigned char* out, std::size_t size);

}  // namespace kelvara::libcrypto
