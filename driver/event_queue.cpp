/*
 * Keeps process records in a fixed ring under one mutex. Two counters that never go back drive it:
 * their difference is the number unread, and their remainder by the ring size picks the slot. A
 * full ring refuses the new record and keeps the old ones.
 */
#include "driver/event_queue.h"

#include <algorithm>

namespace spawnmon {

EventQueue::EventQueue(std::size_t capacity) : ring_(capacity ? capacity : 1) {}

bool EventQueue::Push(const _ProcessCallbackInfo& info) {
    std::lock_guard lock(mu_);
    // With 4 slots, next_ 6 and read_ 2, all are unread and the push is counted as lost.
    if (next_ - read_ == ring_.size()) {
        ++lost_;
        return false;
    }
    const bool wasEmpty = next_ == read_;
    ring_[next_ % ring_.size()] = info;
    ++next_;
    peak_ = std::max(peak_, static_cast<std::size_t>(next_ - read_));
    // True only when the queue goes from empty to non-empty; false covers both a refused record
    // and one added behind others.
    return wasEmpty;
}

_ProcessCallbackInfo EventQueue::Read(std::uint64_t* sequence) {
    std::lock_guard lock(mu_);
    // With nothing unread the last record is returned again, and its unchanged sequence number
    // tells the caller so.
    if (read_ != next_) {
        last_ = ring_[read_ % ring_.size()];
        ++read_;
    }
    if (sequence) *sequence = read_;
    return last_;
}

void EventQueue::Clear() {
    std::lock_guard lock(mu_);
    // Skips the unread records without resetting the counters, so sequence numbers keep rising.
    read_ = next_;
    last_ = {};
}

void EventQueue::CountOverrun() {
    std::lock_guard lock(mu_);
    ++overruns_;
}

std::size_t EventQueue::Unread() const {
    std::lock_guard lock(mu_);
    return static_cast<std::size_t>(next_ - read_);
}

std::uint64_t EventQueue::Lost() const {
    std::lock_guard lock(mu_);
    return lost_;
}

std::uint64_t EventQueue::Overruns() const {
    std::lock_guard lock(mu_);
    return overruns_;
}

std::size_t EventQueue::Peak() const {
    std::lock_guard lock(mu_);
    return peak_;
}

std::uint64_t EventQueue::NextSequence() const {
    std::lock_guard lock(mu_);
    return next_;
}

}  // namespace spawnmon
