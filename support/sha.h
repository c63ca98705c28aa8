// SHA-1 (FIPS 180-1) with the context layout the checksum code has always
// used. Contexts hold all state, so any thread may hash at any time.
#pragma once

#include <cstddef>
#include <cstdint>

struct SHA_CTX {
    std::uint32_t Numbits;       // bits held in Mblock, not yet compressed (0..511)
    std::uint32_t Numblocks[2];  // compressed 512-bit blocks: [0] high word, [1] low word
    std::uint32_t Mblock[16];    // block being filled, message bytes in message order
    std::uint32_t H[5];          // chaining value; the digest after SHAFinal
};

int SHAInit(SHA_CTX* ctx);
// Feeds `bits` bits of `data`. A count that is not a multiple of 8 is allowed
// for the last piece only (its partial byte's high bits are message bits);
// feeding more after such a piece returns -1 and changes nothing.
int SHAUpdate(SHA_CTX* ctx, const void* data, std::uint32_t bits);
int SHAFinal(SHA_CTX* ctx);

// Entries of the checksum wait thread; same digest, same contracts.
inline int SHAInit_Thread(SHA_CTX* ctx) { return SHAInit(ctx); }
inline int SHAUpdate_Thread(SHA_CTX* ctx, const void* data, std::uint32_t bits) {
    return SHAUpdate(ctx, data, bits);
}
inline int SHAFinal_Thread(SHA_CTX* ctx) { return SHAFinal(ctx); }

namespace kelvara::sha {

// Compresses `blocks` whole 64-byte blocks of big-endian message bytes into H.
void CompressBlocks(std::uint32_t H[5], const std::uint8_t* data, std::size_t blocks);

// Whether the CPU's SHA instructions are present, and whether they are used.
bool HardwareAvailable();
bool HardwareInUse();
// Tests force the portable path with false; true uses the CPU's SHA
// instructions when present. Not meant to be flipped while others hash.
void UseHardware(bool enabled);

}  // namespace kelvara::sha
