/*
 * Computes SHA-1 digests piece by piece, through libcrypto or through the block code here. SHAInit
 * picks the path and stores it in the context, SHAUpdate feeds that path, and SHAFinal leaves five
 * digest words in H whichever path ran. The path also guards the call order: once it is Finished
 * or Failed, updates and finals return -1 until SHAInit runs again. A message can still change
 * from libcrypto to the own code, but only before libcrypto has taken bytes.
 */
#include "support/sha.h"

#include <atomic>
#include <cstring>

namespace kelvara::sha {
namespace {

constexpr std::uint32_t kInit[5] = {0x67452301u, 0xEFCDAB89u, 0x98BADCFEu, 0x10325476u, 0xC3D2E1F0u};

// Read when a context starts; a running context keeps the path it was given.
std::atomic<bool> g_useLibrary{true};

// n must be 1 to 31, since a shift by 32 is undefined; the calls here use 1, 5 and 30.
inline std::uint32_t Rol(std::uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

// Builds the word from single bytes, so host byte order and alignment do not matter: 01 02 03 04
// gives 0x01020304.
inline std::uint32_t LoadBE(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

// Compresses `blocks` whole 64-byte blocks of big-endian message bytes into H.
void CompressBlocks(std::uint32_t H[5], const std::uint8_t* data, std::size_t blocks) {
    for (; blocks > 0; --blocks, data += 64) {
        std::uint32_t w[16];  // circular message schedule, local to the call
        for (int i = 0; i < 16; ++i) w[i] = LoadBE(data + 4 * i);
        std::uint32_t a = H[0], b = H[1], c = H[2], d = H[3], e = H[4];
        // The argument f is worked out from b, c and d before the call, so it sees their values
        // from before this step shifts them along.
        auto step = [&](int t, std::uint32_t f, std::uint32_t k) {
            std::uint32_t wt;
            if (t < 16) {
                wt = w[t];
            } else {
                // Sixteen words suffice because the schedule looks back at most 16 steps, and t &
                // 15 is still the slot of word t - 16. Step 16 mixes slots 13, 8, 2 and 0, then
                // overwrites slot 0.
                wt = Rol(w[(t - 3) & 15] ^ w[(t - 8) & 15] ^ w[(t - 14) & 15] ^ w[t & 15], 1);
                w[t & 15] = wt;
            }
            const std::uint32_t tmp = Rol(a, 5) + f + e + k + wt;
            e = d;
            d = c;
            c = Rol(b, 30);
            b = a;
            a = tmp;
        };
#pragma GCC unroll 20
        for (int t = 0; t < 20; ++t) step(t, (b & c) | (~b & d), 0x5A827999u);
#pragma GCC unroll 20
        for (int t = 20; t < 40; ++t) step(t, b ^ c ^ d, 0x6ED9EBA1u);
#pragma GCC unroll 20
        for (int t = 40; t < 60; ++t) step(t, (b & c) | (b & d) | (c & d), 0x8F1BBCDCu);
#pragma GCC unroll 20
        for (int t = 60; t < 80; ++t) step(t, b ^ c ^ d, 0xCA62C1D6u);
        H[0] += a;
        H[1] += b;
        H[2] += c;
        H[3] += d;
        H[4] += e;
    }
}

void CountBlocks(SHA_CTX* ctx, std::size_t blocks) {
    // Joined to 64 bits so a carry reaches the high word: low word 0xFFFFFFFF plus one block gives
    // high 1, low 0.
    const std::uint64_t n =
        ((std::uint64_t{ctx->Numblocks[0]} << 32) | ctx->Numblocks[1]) + static_cast<std::uint64_t>(blocks);
    ctx->Numblocks[0] = static_cast<std::uint32_t>(n >> 32);
    ctx->Numblocks[1] = static_cast<std::uint32_t>(n);
}

std::uint8_t* BlockBytes(SHA_CTX* ctx) { return reinterpret_cast<std::uint8_t*>(ctx->Mblock); }

// Expects Numbits to be a multiple of 8, which SHAUpdate checks. With 60 bytes held and 100 fed, 4
// complete the held block, 64 are compressed straight from p, and 32 stay in Mblock for the next
// call.
void OwnUpdate(SHA_CTX* ctx, const std::uint8_t* p, std::uint32_t bits) {
    std::uint32_t held = ctx->Numbits / 8;
    // Top up a partly filled block first.
    if (held > 0 && bits + ctx->Numbits >= 512) {
        const std::uint32_t take = 64 - held;
        std::memcpy(BlockBytes(ctx) + held, p, take);
        CompressBlocks(ctx->H, BlockBytes(ctx), 1);
        CountBlocks(ctx, 1);
        ctx->Numbits = 0;
        held = 0;
        p += take;
        bits -= 8 * take;
    }
    // Whole blocks straight from the caller's memory.
    if (held == 0 && bits >= 512) {
        const std::size_t blocks = bits / 512;
        CompressBlocks(ctx->H, p, blocks);
        CountBlocks(ctx, blocks);
        p += 64 * blocks;
        bits -= static_cast<std::uint32_t>(512 * blocks);
    }
    if (bits == 0) return;
    // Rounds up so a partial last byte is copied too: 12 bits copy 2 bytes but add 12 to Numbits,
    // which makes SHAUpdate refuse further data.
    std::memcpy(BlockBytes(ctx) + held, p, (bits + 7) / 8);
    ctx->Numbits += bits;
}

void OwnFinal(SHA_CTX* ctx) {
    const std::uint32_t b = ctx->Numbits;
    std::uint8_t* block = BlockBytes(ctx);
    // Padding bit right after the last message bit, bits below it cleared.
    const std::uint32_t byte = b / 8;
    const std::uint8_t bit = static_cast<std::uint8_t>(0x80u >> (b % 8));
    // With 4 message bits in this byte, bit is 0x08: 0xAB keeps its upper half and becomes 0xA8.
    block[byte] = static_cast<std::uint8_t>((block[byte] & ~(bit - 1) & ~bit) | bit);
    std::memset(block + byte + 1, 0, 63 - byte);
    // The length fills bytes 56 to 63. At b = 447 the padding bit is the last bit of byte 55 and
    // still fits; from 448 on it lands in the length's place, so this block goes out first and the
    // length gets a block of its own.
    if (b > 447) {
        CompressBlocks(ctx->H, block, 1);
        std::memset(block, 0, 56);
    }
    // The shift by 9 multiplies by 512: 3 blocks and 24 held bits make 1560.
    const std::uint64_t totalBits = (((std::uint64_t{ctx->Numblocks[0]} << 32) | ctx->Numblocks[1]) << 9) + b;
    for (int i = 0; i < 8; ++i) block[56 + i] = static_cast<std::uint8_t>(totalBits >> (56 - 8 * i));
    CompressBlocks(ctx->H, block, 1);
    ctx->Numbits = 0;
}

// A failed digest leaves the words of the zero checksum text, never a
// digest that could pass for one.
int Fail(SHA_CTX* ctx) {
    ctx->path = Path::Failed;
    std::memset(ctx->H, 0, sizeof ctx->H);
    return -1;
}

bool Running(const SHA_CTX* ctx) { return ctx->path == Path::Library || ctx->path == Path::Own; }

}  // namespace

void UseLibrary(bool enabled) { g_useLibrary.store(enabled); }
bool LibraryInUse() { return g_useLibrary.load(std::memory_order_relaxed); }

}  // namespace kelvara::sha

using kelvara::sha::Path;

int SHAInit(SHA_CTX* ctx) {
    ctx->Numbits = 0;
    ctx->Numblocks[0] = ctx->Numblocks[1] = 0;
    std::memset(ctx->Mblock, 0, sizeof ctx->Mblock);
    // Loaded for the library path too, because SHAUpdate may still move the message to the own
    // code, which starts from these words.
    std::memcpy(ctx->H, kelvara::sha::kInit, sizeof ctx->H);
    ctx->libraryFed = false;
    if (!kelvara::sha::LibraryInUse()) {
        ctx->path = Path::Own;
        return 0;
    }
    if (!kelvara::libcrypto::Start(ctx->library, kelvara::libcrypto::Algorithm::Sha1))
        return kelvara::sha::Fail(ctx);
    ctx->path = Path::Library;
    return 0;
}

int SHAUpdate(SHA_CTX* ctx, const void* data, std::uint32_t bits) {
    if (!kelvara::sha::Running(ctx)) return -1;
    // Returns before data is looked at, so an empty piece may come with a null pointer, even after
    // a partial byte.
    if (bits == 0) return 0;
    if (ctx->Numbits % 8 != 0) return -1;  // a partial byte ended the message
    const auto* p = static_cast<const std::uint8_t*>(data);
    if (ctx->path == Path::Library) {
        if (bits % 8 == 0) {
            if (!kelvara::libcrypto::Feed(ctx->library, p, bits / 8)) return kelvara::sha::Fail(ctx);
            ctx->libraryFed = true;
            return 0;
        }
        // libcrypto cannot end a message inside a byte: a message that is
        // this one piece is ours; after whole bytes it cannot be finished.
        if (ctx->libraryFed) return kelvara::sha::Fail(ctx);
        // Nothing has reached libcrypto yet and H still holds its starting words, so the own code
        // can take the whole message.
        ctx->path = Path::Own;
    }
    kelvara::sha::OwnUpdate(ctx, p, bits);
    return 0;
}

int SHAFinal(SHA_CTX* ctx) {
    // A second call after success returns -1 but keeps the digest in H; only a failed context has
    // it zeroed.
    if (!kelvara::sha::Running(ctx)) return ctx->path == Path::Failed ? kelvara::sha::Fail(ctx) : -1;
    if (ctx->path == Path::Own) {
        kelvara::sha::OwnFinal(ctx);
    } else {
        unsigned char digest[20];
        if (!kelvara::libcrypto::Finish(ctx->library, digest, sizeof digest)) return kelvara::sha::Fail(ctx);
        // Packs the digest bytes high byte first, so H matches what the own code leaves there.
        for (int i = 0; i < 5; ++i)
            ctx->H[i] = (std::uint32_t{digest[4 * i]} << 24) | (std::uint32_t{digest[4 * i + 1]} << 16) |
                        (std::uint32_t{digest[4 * i + 2]} << 8) | digest[4 * i + 3];
    }
    ctx->path = Path::Finished;
    return 0;
}
