// Bounded queue of process records with a sequence number, so a burst of
// processes is read one by one instead of each record replacing the last.
// It also keeps the loss counts: records dropped because the queue was full
// and the times the kernel dropped process events before they reached us.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "driver/spawnmon_interface.h"

namespace spawnmon {

class EventQueue {
public:
    explicit EventQueue(std::size_t capacity);

    // Appends a record. A full queue keeps its unread records, drops this
    // one and counts it as lost. Returns true when the queue was empty.
    bool Push(const _ProcessCallbackInfo& info);

    // The oldest unread record; the one read last again when none is unread;
    // zeros before the first record. `sequence` receives the number of
    // records read so far, which tells a record read again from a new one.
    _ProcessCallbackInfo Read(std::uint64_t* sequence = nullptr);

    // Back to the state of a new queue (nothing unread, zeros to read); the
    // loss counts and the peak stay.
    void Clear();

    // The kernel dropped an unknown number of process events.
    void CountOverrun();

    std::size_t Unread() const;
    std::uint64_t Lost() const;
    std::uint64_t Overruns() const;
    std::size_t Peak() const;
    // Sequence number the next record gets (= records accepted so far).
    std::uint64_t NextSequence() const;

private:
    mutable std::mutex mu_;
    std::vector<_ProcessCallbackInfo> ring_;
    std::uint64_t next_ = 0;  // sequence of the next record pushed
    std::uint64_t read_ = 0;  // sequence of the oldest unread record
    std::uint64_t lost_ = 0;
    std::uint64_t overruns_ = 0;
    std::size_t peak_ = 0;
    _ProcessCallbackInfo last_{};
};

}  // namespace spawnmon
