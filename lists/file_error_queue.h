// Files whose checksum could not be computed, waiting for a retry by the main
// loop. A path stands at most once in the queue (exact comparison). Shared by
// the watch threads, the checksum wait thread and the main loop.
#pragma once

#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace kelvara::lists {

struct FileErrorEntry {
    std::string fts;       // time stamp at which the file was seen
    std::string checksum;  // last checksum known for it (may be empty)
    std::string path;
};

class FileErrorQueue {
public:
    // Appends at the tail; false (and nothing added) when the path is listed.
    bool StoreFileErrorQueueInfo(FileErrorEntry entry);
    // Removes the entry of this path; false when it is not listed.
    bool DeleteFileErrorQueueInfo(std::string_view path);
    bool CheckFileErrorQueueInfo(std::string_view path) const;
    // Takes the head entry out of the queue.
    std::optional<FileErrorEntry> PopFront();
    std::size_t size() const;

private:
    mutable std::mutex mutex_;
    std::deque<FileErrorEntry> entries_;
};

}  // namespace kelvara::lists
