/*
 * Keeps a table of running processes and finds creations and terminations by comparing it with
 * /proc. Scan rebuilds the whole table, while Execed and Exited adjust single entries between
 * scans as events arrive. There is no locking, so calls must not overlap.
 */
#include "driver/proc_table.h"

#include <dirent.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "platform/proc_stat.h"
#include "platform/process.h"

namespace spawnmon {

// Entries still present move from known_ to `fresh`, so what remains in known_ has ended. An empty
// sink only fills the table. The sink must not call back into the table, which is half moved while
// it runs. If /proc cannot be opened, the table is unchanged.
bool ProcessTable::Scan(const EventSink& sink, ImageCheck check) {
    DIR* dir = opendir("/proc");
    if (!dir) return false;
    const auto now = Clock::now();
    // Entries first seen without a sink are old: they ran before us.
    const auto seen = sink ? now : Clock::time_point{};
    const unsigned slices = std::max(1u, check.slices);
    // Spreads the image checks over several scans: with 100 slices, pid 4321 is checked when the
    // round modulo 100 is 21.
    const unsigned slice = round_++ % slices;
    std::unordered_map<pid_t, Entry> fresh;
    fresh.reserve(known_.size() + 64);
    std::vector<std::pair<pid_t, const Entry*>> created;
    std::vector<pid_t> createdPids;
    while (dirent* de = readdir(dir)) {
        char* end = nullptr;
        const long v = std::strtol(de->d_name, &end, 10);
        if (*end != '\0' || v <= 0) continue;
        const auto pid = static_cast<pid_t>(v);
        if (auto it = known_.find(pid); it != known_.end()) {
            // Only a wrap of the pid space between two scans hides a reuse.
            Entry e = std::move(it->second);
            known_.erase(it);
            const bool young = now - e.changed < check.youngFor;
            if (slices == 1 || young || static_cast<unsigned>(pid) % slices == slice) {
                std::string image = plat::ProcessImagePath(pid);
                // An empty path means the lookup gave nothing, so it does not count as an exec.
                if (!image.empty() && image != e.image) {
                    e.image = std::move(image);
                    e.changed = seen;
                    createdPids.push_back(pid);
                }
            }
            fresh.emplace(pid, std::move(e));
            continue;
        }
        plat::ProcStat st;
        if (!plat::ReadProcStat(pid, st)) continue;  // gone already
        fresh.emplace(pid, Entry{st.parent, st.startTime, plat::ProcessImagePath(pid), seen});
        createdPids.push_back(pid);
    }
    closedir(dir);
    if (sink) {
        for (const auto& [pid, e] : known_)  // what is left has ended
            sink(static_cast<std::uint32_t>(e.parent), static_cast<std::uint32_t>(pid), false);
        for (pid_t pid : createdPids) created.emplace_back(pid, &fresh.at(pid));
        // Reports older processes first, with the pid breaking ties: starts 70, 50, 50 for pids
        // 120, 901, 900 give 900, 901, 120.
        std::sort(created.begin(), created.end(), [](const auto& a, const auto& b) {
            return a.second->startTime != b.second->startTime ? a.second->startTime < b.second->startTime
                                                              : a.first < b.first;
        });
        for (const auto& [pid, e] : created)
            sink(static_cast<std::uint32_t>(e->parent), static_cast<std::uint32_t>(pid), true);
    }
    known_ = std::move(fresh);
    return true;
}

// Returns 0 when neither the table nor /proc knows the process.
pid_t ProcessTable::ParentOf(pid_t pid) const {
    if (auto it = known_.find(pid); it != known_.end()) return it->second.parent;
    plat::ProcStat st;
    return plat::ReadProcStat(pid, st) ? st.parent : 0;
}

// Stores the new image so that a later Scan does not take this exec for another creation.
void ProcessTable::Execed(pid_t pid, pid_t parent) {
    Entry& e = known_[pid];
    // What the fork told beats an entry left by an earlier holder of the pid.
    if (parent != 0) e.parent = parent;
    if (e.parent == 0) {
        plat::ProcStat st;
        if (plat::ReadProcStat(pid, st)) e.parent = st.parent;
    }
    e.image = plat::ProcessImagePath(pid);
    e.changed = Clock::now();
}

// A stored parent of 0 counts as unknown and gives way to `fallback`.
pid_t ProcessTable::Exited(pid_t pid, pid_t fallback) {
    auto it = known_.find(pid);
    if (it == known_.end()) return fallback;
    const pid_t parent = it->second.parent ? it->second.parent : fallback;
    known_.erase(it);
    return parent;
}

}  // namespace spawnmon
