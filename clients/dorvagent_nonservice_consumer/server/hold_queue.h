// Server messages kept back while a patch, staged-patch or list transfer is
// open, replayed in arrival order when it ends. The queue is bounded in
// messages and bytes: a message that does not fit is dropped and the drop is
// logged, so a server that keeps sending during a long transfer cannot
// exhaust the agent's memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>

namespace kelvara::agent {

struct HoldQueueLimits {
    std::size_t maxMessages = 4096;
    std::size_t maxBytes = 64u * 1024u * 1024u;
};

class HoldQueue {
public:
    explicit HoldQueue(HoldQueueLimits limits = {}) : limits_(limits) {}

    // Keeps text; false (and counted as dropped) when the queue is full.
    bool Store(std::string text);
    // The oldest message, removed from the queue.
    std::optional<std::string> TakeOldest();

    std::size_t size() const { return items_.size(); }
    std::size_t bytes() const { return bytes_; }
    std::size_t peak() const { return peak_; }
    std::uint64_t dropped() const { return dropped_; }

private:
    struct Held {
        std::uint32_t id;
        std::string text;
    };
    HoldQueueLimits limits_;
    std::deque<Held> items_;
    std::uint32_t nextId_ = 0;
    std::size_t bytes_ = 0;
    std::size_t peak_ = 0;
    std::uint64_t dropped_ = 0;
};

}  // namespace kelvara::agent
