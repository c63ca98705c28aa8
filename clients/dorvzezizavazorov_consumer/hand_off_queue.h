// The hand-offs between the sentry's own threads: a small bounded queue of
// typed values per hand-off. A hand-off puts a whole batch or none of it;
// a batch that does not fit goes to the hand-off's cache file instead (the
// caller's spill, in the file's own text), which the taker drains before it
// looks at the queue, so files keep their order. Every put wakes the taker.
// Nothing here is on disk: what a queue holds is in the work journal already.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "clients/dorvzezizavazorov_consumer/stage_counts.h"
#include "support/worker_thread.h"

// A file time in nanoseconds, as stages compare and carry it.
inline std::int64_t TimeNs(const struct timespec& t) {
    return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// Which file it is, as far as a stage has looked (known is false before).
struct FileIdentity {
    bool known = false;
    dev_t dev = 0;
    ino_t ino = 0;
    std::int64_t ctimeNs = 0;
    bool operator==(const FileIdentity&) const = default;

    static FileIdentity Of(const struct stat& st) { return {true, st.st_dev, st.st_ino, TimeNs(st.st_ctim)}; }
};

// One file on its way from the watch to its decision.
struct FileItem {
    std::string fts;       // when the watch saw it
    std::string path;      // raw path
    std::string checksum;  // empty until hashed
    FileIdentity identity;
};

template <class T>
class HandOffQueue {
public:
    HandOffQueue(std::size_t capacity, HandOffCounts& counts, kelvara::WakeSignal& taker)
        : capacity_(capacity), counts_(counts), taker_(taker) {}
    HandOffQueue(const HandOffQueue&) = delete;
    HandOffQueue& operator=(const HandOffQueue&) = delete;

    // Whether a batch of n would fit now (another putter may take the room).
    bool HasRoom(std::size_t n) const {
        std::lock_guard<std::mutex> lock(mu_);
        return items_.size() + n <= capacity_;
    }

    // Puts the whole batch and wakes the taker, or, when it does not fit,
    // hands it to `spill` untouched. True when it went into memory.
    template <class Spill>
    bool PutOrSpill(std::vector<T>&& batch, Spill&& spill) {
        if (batch.empty()) return true;
        const std::size_t n = batch.size();
        {
            std::lock_guard<std::mutex> lock(mu_);
            if (items_.size() + n <= capacity_) {
                for (T& item : batch) items_.push_back(std::move(item));
                counts_.Depth(items_.size());
                counts_.Memory(n);
                batch.clear();
            }
        }
        if (batch.empty()) {
            taker_.Wake();
            return true;
        }
        spill(batch);
        counts_.Spilled(n);
        return false;
    }

    // Takes up to `max` items, oldest first.
    std::vector<T> Take(std::size_t max = SIZE_MAX) {
        std::vector<T> out;
        std::lock_guard<std::mutex> lock(mu_);
        while (!items_.empty() && out.size() < max) {
            out.push_back(std::move(items_.front()));
            items_.pop_front();
        }
        return out;
    }

    std::size_t size() const {
        std::lock_guard<std::mutex> lock(mu_);
        return items_.size();
    }
    bool empty() const { return size() == 0; }
    std::size_t capacity() const { return capacity_; }
    // Forgets what waits (tests; a stopped sentry's queues go with it).
    void Clear() {
        std::lock_guard<std::mutex> lock(mu_);
        items_.clear();
    }

private:
    mutable std::mutex mu_;
    std::deque<T> items_;
    std::size_t capacity_;
    HandOffCounts& counts_;
    kelvara::WakeSignal& taker_;
};
