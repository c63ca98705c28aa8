// Keys one thread notes and another takes once: the paths whose decision
// found no file (the stages that hand a file over once let its next
// sighting through, as the file may come back under that name), and the
// files handed over once their wait for stable content reached its bound
// (path and the checksum last read: the copy as read is what is judged).
// Bounded: past the bound every note goes, which costs a dropped sighting
// only while its stamps show no change, or one more wait.
#pragma once

#include <cstddef>
#include <mutex>
#include <set>

namespace kelvara::zezizav {

template <typename Key>
class OnceNotes {
public:
    void Note(const Key& key) {
        std::lock_guard<std::mutex> hold(lock_);
        if (keys_.size() >= kKept) keys_.clear();
        keys_.insert(key);
    }
    // True once for a noted key; the note goes.
    bool Take(const Key& key) {
        std::lock_guard<std::mutex> hold(lock_);
        return keys_.erase(key) != 0;
    }

private:
    static constexpr std::size_t kKept = 4096;
    std::mutex lock_;
    std::set<Key> keys_;
};

}  // namespace kelvara::zezizav
