// SHA-1 (FIPS 180-1) with the context fields the checksum code has always
// used (the digest in H). libcrypto computes it (and picks the processor's fastest code); our
// own block function is kept for what libcrypto cannot take, a message whose
// length is not whole bytes. Contexts hold all state, so any thread may hash
// at any time. A context owns its libcrypto context: it can be moved, not
// copied, and frees it when it goes, finished or not.
#pragma once

#include <cstddef>
#include <cstdint>

#include "support/libcrypto_digest.h"

namespace kelvara::sha {
// Who computes a context's digest, or why none can be taken from it now.
enum class Path : std::uint8_t { Unstarted, Library, Own, Finished, Failed };
}

struct SHA_CTX {
    std::uint32_t Numbits = 0;        // own code: bits held in Mblock, not yet compressed (0..511)
    std::uint32_t Numblocks[2] = {};  // own code: compressed 512-bit blocks: [0] high word, [1] low word
    std::uint32_t Mblock[16] = {};    // own code: block being filled, message bytes in message order
    std::uint32_t H[5] = {};          // the digest after SHAFinal (all zero when it failed)
    kelvara::libcrypto::Context library;
    bool libraryFed = false;  // whole bytes went to libcrypto
    kelvara::sha::Path path = kelvara::sha::Path::Unstarted;
};

// 0, or -1 when libcrypto cannot start a digest (then SHAUpdate and SHAFinal
// fail too).
int SHAInit(SHA_CTX* ctx);
// Feeds `bits` bits of `data`. A count that is not a multiple of 8 ends the
// message (its partial byte's high bits are message bits); feeding more
// after it returns -1 and changes nothing. libcrypto takes whole bytes only:
// such a piece after whole bytes were fed returns -1 and fails the context.
// -1 also when libcrypto fails, or the context was not started or is
// finished.
int SHAUpdate(SHA_CTX* ctx, const void* data, std::uint32_t bits);
// 0 with the digest in H. -1 when the context failed (H then all zero, the
// words of the zero checksum text), or was not started or is finished (H
// untouched). SHAInit starts it again.
int SHAFinal(SHA_CTX* ctx);

// Entries of the checksum wait thread; same digest, same contracts.
inline int SHAInit_Thread(SHA_CTX* ctx) { return SHAInit(ctx); }
inline int SHAUpdate_Thread(SHA_CTX* ctx, const void* data, std::uint32_t bits) {
    return SHAUpdate(ctx, data, bits);
}
inline int SHAFinal_Thread(SHA_CTX* ctx) { return SHAFinal(ctx); }

namespace kelvara::sha {

// Whether contexts started from now on are computed by libcrypto (the
// default). Tests and benchmarks set false to run our own code on whole
// bytes too; not meant to be flipped while others hash.
void UseLibrary(bool enabled);
bool LibraryInUse();

}  // namespace kelvara::sha
