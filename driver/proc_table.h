// What runs, as far as the driver has reported it: pid -> parent, start time
// and image. Scan brings the table up to date with /proc and reports the
// difference; the proc connector keeps it current from its events between
// scans, so its scan after lost events reports only what was missed.
// An exec inside a known pid shows as a changed image (the /proc/PID/exe
// target) and is a creation. A new image of the same file is not noticed:
// it gets the same verdict.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <unordered_map>

#include "driver/process_source.h"

namespace spawnmon {

// How much of the table a scan checks for changed images: every entry that
// appeared or changed within `youngFor` (a fresh child usually execs at
// once), and of the others one slice in `slices` per scan.
struct ImageCheck {
    std::chrono::milliseconds youngFor{0};
    unsigned slices = 1;  // 1: all of them every scan
};

class ProcessTable {
public:
    using Clock = std::chrono::steady_clock;

    // Reports terminations first, then creations in start order; sink may
    // be null (taking what runs as known). False when /proc cannot be read.
    bool Scan(const EventSink& sink, ImageCheck check = {});

    // Event updates from the proc connector.
    // The parent to report for pid: the one known for it, else its parent now.
    pid_t ParentOf(pid_t pid) const;
    // `parent`: who forked it, or what ParentOf told for it (0: look it up).
    void Execed(pid_t pid, pid_t parent = 0);
    // Forgets pid; returns who forked it, or `fallback` when unknown.
    pid_t Exited(pid_t pid, pid_t fallback);

    std::size_t Size() const { return known_.size(); }

private:
    struct Entry {
        pid_t parent = 0;
        std::uint64_t startTime = 0;
        std::string image;  // "" when unknown (kernel thread, gone)
        Clock::time_point changed{};
    };

    std::unordered_map<pid_t, Entry> known_;
    unsigned round_ = 0;
};

}  // namespace spawnmon
