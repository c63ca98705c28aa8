// What went through each hand-off between the sentry's stages: items handed
// on in memory, items spilled to a cache file because the next stage's queue
// had no room, and the deepest the queue got. Any thread may count; the main
// thread logs them all at shutdown (SentryHandOffs::LogCounts).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

struct HandOffCounts {
    const char* name;
    std::atomic<std::uint64_t> inMemory{0};
    std::atomic<std::uint64_t> spilled{0};
    std::atomic<std::uint64_t> peak{0};

    void Memory(std::uint64_t n = 1) { inMemory += n; }
    void Spilled(std::uint64_t n = 1) { spilled += n; }
    void Depth(std::uint64_t depth) {
        std::uint64_t seen = peak.load();
        while (depth > seen && !peak.compare_exchange_weak(seen, depth)) {
        }
    }
};
