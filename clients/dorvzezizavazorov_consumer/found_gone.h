// Paths whose decision found no file: the stages that hand a file over once
// (the checksum wait thread, the large-file lane) let the next sighting of
// such a path through, since the file may come back under that name (its
// folder renamed away and back).
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <unordered_set>

class FoundGone {
public:
    void Note(const std::string& path) {
        std::lock_guard<std::mutex> lock(mu_);
        // Bounded: past it every note goes; a path that is not noted then
        // is dropped again only while its stamps show no change.
        if (paths_.size() >= kKept) paths_.clear();
        paths_.insert(path);
    }
    // True once for a noted path.
    bool Take(const std::string& path) {
        std::lock_guard<std::mutex> lock(mu_);
        return paths_.erase(path) != 0;
    }

private:
    static constexpr std::size_t kKept = 4096;
    std::mutex mu_;
    std::unordered_set<std::string> paths_;
};
