#include "support/sha.h"

#include <atomic>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <immintrin.h>
#define KELVARA_SHA_X86 1
#endif

namespace kelvara::sha {
namespace {

constexpr std::uint32_t kInit[5] = {0x67452301u, 0xEFCDAB89u, 0x98BADCFEu, 0x10325476u, 0xC3D2E1F0u};

inline std::uint32_t Rol(std::uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

inline std::uint32_t LoadBE(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

void CompressPortable(std::uint32_t H[5], const std::uint8_t* data, std::size_t blocks) {
    for (; blocks > 0; --blocks, data += 64) {
        std::uint32_t w[16];  // circular message schedule, local to the call
        for (int i = 0; i < 16; ++i) w[i] = LoadBE(data + 4 * i);
        std::uint32_t a = H[0], b = H[1], c = H[2], d = H[3], e = H[4];
        auto step = [&](int t, std::uint32_t f, std::uint32_t k) {
            std::uint32_t wt;
            if (t < 16) {
                wt = w[t];
            } else {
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

#ifdef KELVARA_SHA_X86
// Four rounds per group G over message vector m[G & 3]; the schedule of the
// next vectors is interleaved with the rounds.
#define KV_SHA_GROUP(G)                                                          \
    do {                                                                         \
        if constexpr ((G) == 0) {                                                \
            e0 = _mm_add_epi32(e0, m[0]);                                        \
            next = e0;                                                           \
        } else {                                                                 \
            next = _mm_sha1nexte_epu32(saved, m[(G) & 3]);                       \
        }                                                                        \
        saved = abcd;                                                            \
        if constexpr ((G) >= 3 && (G) <= 18)                                     \
            m[((G) + 1) & 3] = _mm_sha1msg2_epu32(m[((G) + 1) & 3], m[(G) & 3]); \
        abcd = _mm_sha1rnds4_epu32(abcd, next, (G) / 5);                         \
        if constexpr ((G) >= 1 && (G) <= 16)                                     \
            m[((G) + 3) & 3] = _mm_sha1msg1_epu32(m[((G) + 3) & 3], m[(G) & 3]); \
        if constexpr ((G) >= 2 && (G) <= 17)                                     \
            m[((G) + 2) & 3] = _mm_xor_si128(m[((G) + 2) & 3], m[(G) & 3]);      \
    } while (0)

__attribute__((target("sha,sse4.1"))) void CompressHardware(std::uint32_t H[5], const std::uint8_t* data,
                                                             std::size_t blocks) {
    const __m128i mask = _mm_set_epi64x(0x0001020304050607LL, 0x08090a0b0c0d0e0fLL);
    __m128i abcd = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(H)), 0x1B);
    __m128i e0 = _mm_set_epi32(static_cast<int>(H[4]), 0, 0, 0);
    for (; blocks > 0; --blocks, data += 64) {
        const __m128i abcdSave = abcd;
        const __m128i eSave = e0;
        __m128i m[4];
        for (int i = 0; i < 4; ++i)
            m[i] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 16 * i)), mask);
        __m128i next, saved;
        KV_SHA_GROUP(0);
        KV_SHA_GROUP(1);
        KV_SHA_GROUP(2);
        KV_SHA_GROUP(3);
        KV_SHA_GROUP(4);
        KV_SHA_GROUP(5);
        KV_SHA_GROUP(6);
        KV_SHA_GROUP(7);
        KV_SHA_GROUP(8);
        KV_SHA_GROUP(9);
        KV_SHA_GROUP(10);
        KV_SHA_GROUP(11);
        KV_SHA_GROUP(12);
        KV_SHA_GROUP(13);
        KV_SHA_GROUP(14);
        KV_SHA_GROUP(15);
        KV_SHA_GROUP(16);
        KV_SHA_GROUP(17);
        KV_SHA_GROUP(18);
        KV_SHA_GROUP(19);
        e0 = _mm_sha1nexte_epu32(saved, eSave);
        abcd = _mm_add_epi32(abcd, abcdSave);
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(H), _mm_shuffle_epi32(abcd, 0x1B));
    H[4] = static_cast<std::uint32_t>(_mm_extract_epi32(e0, 3));
}
#undef KV_SHA_GROUP

bool DetectHardware() {
    unsigned a, b, c, d;
    if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
    const bool ssse3 = c & bit_SSSE3, sse41 = c & bit_SSE4_1;
    if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return false;
    return ssse3 && sse41 && (b & bit_SHA);
}
#else
bool DetectHardware() { return false; }
#endif

const bool g_hardware = DetectHardware();
std::atomic<bool> g_useHardware{g_hardware};

}  // namespace

bool HardwareAvailable() { return g_hardware; }
bool HardwareInUse() { return g_useHardware.load(std::memory_order_relaxed); }
void UseHardware(bool enabled) { g_useHardware.store(enabled && g_hardware); }

void CompressBlocks(std::uint32_t H[5], const std::uint8_t* data, std::size_t blocks) {
#ifdef KELVARA_SHA_X86
    if (g_useHardware.load(std::memory_order_relaxed)) {
        CompressHardware(H, data, blocks);
        return;
    }
#endif
    CompressPortable(H, data, blocks);
}

}  // namespace kelvara::sha

namespace {

void CountBlocks(SHA_CTX* ctx, std::size_t blocks) {
    const std::uint64_t n =
        ((std::uint64_t{ctx->Numblocks[0]} << 32) | ctx->Numblocks[1]) + static_cast<std::uint64_t>(blocks);
    ctx->Numblocks[0] = static_cast<std::uint32_t>(n >> 32);
    ctx->Numblocks[1] = static_cast<std::uint32_t>(n);
}

std::uint8_t* BlockBytes(SHA_CTX* ctx) { return reinterpret_cast<std::uint8_t*>(ctx->Mblock); }

}  // namespace

int SHAInit(SHA_CTX* ctx) {
    ctx->Numbits = 0;
    ctx->Numblocks[0] = ctx->Numblocks[1] = 0;
    std::memset(ctx->Mblock, 0, sizeof ctx->Mblock);
    std::memcpy(ctx->H, kelvara::sha::kInit, sizeof ctx->H);
    return 0;
}

int SHAUpdate(SHA_CTX* ctx, const void* data, std::uint32_t bits) {
    if (bits == 0) return 0;
    if (ctx->Numbits % 8 != 0) return -1;  // a partial byte ended the message
    auto* p = static_cast<const std::uint8_t*>(data);
    std::uint32_t held = ctx->Numbits / 8;

    // Top up a partly filled block first.
    if (held > 0 && bits + ctx->Numbits >= 512) {
        const std::uint32_t take = 64 - held;
        std::memcpy(BlockBytes(ctx) + held, p, take);
        kelvara::sha::CompressBlocks(ctx->H, BlockBytes(ctx), 1);
        CountBlocks(ctx, 1);
        ctx->Numbits = 0;
        held = 0;
        p += take;
        bits -= 8 * take;
    }
    // Whole blocks straight from the caller's memory.
    if (held == 0 && bits >= 512) {
        const std::size_t blocks = bits / 512;
        kelvara::sha::CompressBlocks(ctx->H, p, blocks);
        CountBlocks(ctx, blocks);
        p += 64 * blocks;
        bits -= static_cast<std::uint32_t>(512 * blocks);
    }
    if (bits == 0) return 0;
    std::memcpy(BlockBytes(ctx) + held, p, (bits + 7) / 8);
    ctx->Numbits += bits;
    return 0;
}

int SHAFinal(SHA_CTX* ctx) {
    const std::uint32_t b = ctx->Numbits;
    std::uint8_t* block = BlockBytes(ctx);
    // Padding bit right after the last message bit, bits below it cleared.
    const std::uint32_t byte = b / 8;
    const std::uint8_t bit = static_cast<std::uint8_t>(0x80u >> (b % 8));
    block[byte] = static_cast<std::uint8_t>((block[byte] & ~(bit - 1) & ~bit) | bit);
    std::memset(block + byte + 1, 0, 63 - byte);
    if (b > 447) {
        kelvara::sha::CompressBlocks(ctx->H, block, 1);
        std::memset(block, 0, 56);
    }
    const std::uint64_t totalBits =
        (((std::uint64_t{ctx->Numblocks[0]} << 32) | ctx->Numblocks[1]) << 9) + b;
    for (int i = 0; i < 8; ++i) block[56 + i] = static_cast<std::uint8_t>(totalBits >> (56 - 8 * i));
    kelvara::sha::CompressBlocks(ctx->H, block, 1);
    ctx->Numbits = 0;
    return 0;
}
