// Files handed to a decision once the bound of the wait for stable content
// was reached (path and the checksum last read): their content may change
// under the quarantine copy, so the copy as read is what is judged and kept.
// Shared by the threads that hand files over and the ones that decide.
#pragma once

#include <cstddef>
#include <mutex>
#include <set>
#include <string>
#include <utility>

namespace kelvara::zezizav {

class UnsettledFiles {
public:
    void Note(const std::string& path, const std::string& checksum) {
        std::lock_guard<std::mutex> hold(lock_);
        // Bounded: a file whose note is dropped waits once more.
        if (files_.size() >= kMemory) files_.clear();
        files_.emplace(path, checksum);
    }
    // Whether the file was noted so; the note goes.
    bool Take(const std::string& path, const std::string& checksum) {
        std::lock_guard<std::mutex> hold(lock_);
        return files_.erase({path, checksum}) != 0;
    }

private:
    static constexpr std::size_t kMemory = 4096;
    std::mutex lock_;
    std::set<std::pair<std::string, std::string>> files_;
};

}  // namespace kelvara::zezizav
