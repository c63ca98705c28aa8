/*
 * Keeps a first-in, first-out queue of files, unique by path, in which every method holds the
 * mutex for its whole run.
 */
#include "lists/file_error_queue.h"

#include <algorithm>

namespace kelvara::lists {

bool FileErrorQueue::StoreFileErrorQueueInfo(FileErrorEntry entry) {
    std::lock_guard lock(mutex_);
    // Search and append share one lock, so two threads storing the same path cannot both add it.
    // The entry already queued keeps its time stamp and checksum.
    for (const auto& e : entries_)
        if (e.path == entry.path) return false;
    entries_.push_back(std::move(entry));
    return true;
}

bool FileErrorQueue::DeleteFileErrorQueueInfo(std::string_view path) {
    std::lock_guard lock(mutex_);
    const auto it = std::find_if(entries_.begin(), entries_.end(), [&](const auto& e) { return e.path == path; });
    if (it == entries_.end()) return false;
    entries_.erase(it);
    return true;
}

bool FileErrorQueue::CheckFileErrorQueueInfo(std::string_view path) const {
    std::lock_guard lock(mutex_);
    return std::any_of(entries_.begin(), entries_.end(), [&](const auto& e) { return e.path == path; });
}

// The entry has left the queue on return, so its path can be stored again, at the tail.
std::optional<FileErrorEntry> FileErrorQueue::PopFront() {
    std::lock_guard lock(mutex_);
    if (entries_.empty()) return std::nullopt;
    FileErrorEntry e = std::move(entries_.front());
    entries_.pop_front();
    return e;
}

std::size_t FileErrorQueue::size() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

}  // namespace kelvara::lists
