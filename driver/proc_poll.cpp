#include "driver/proc_poll.h"

#include <dirent.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

namespace spawnmon {

void ProcPoll::Scan(Snapshot& known, const EventSink& sink) {
    DIR* dir = opendir("/proc");
    if (!dir) return;
    Snapshot now;
    now.reserve(known.size() + 64);
    std::vector<std::pair<pid_t, ProcStat>> created;
    while (dirent* de = readdir(dir)) {
        char* end = nullptr;
        const long v = std::strtol(de->d_name, &end, 10);
        if (*end != '\0' || v <= 0) continue;
        const auto pid = static_cast<pid_t>(v);
        if (auto it = known.find(pid); it != known.end()) {
            now.emplace(pid, it->second);  // only a wrap of the pid space within one interval hides a reuse
            continue;
        }
        ProcStat st;
        if (!ReadProcStat(pid, st)) continue;  // gone already
        now.emplace(pid, st);
        created.emplace_back(pid, st);
    }
    closedir(dir);
    if (sink) {
        for (const auto& [pid, st] : known)
            if (!now.contains(pid))
                sink(static_cast<std::uint32_t>(st.parent), static_cast<std::uint32_t>(pid), false);
        std::sort(created.begin(), created.end(), [](const auto& a, const auto& b) {
            return a.second.startTime != b.second.startTime ? a.second.startTime < b.second.startTime
                                                            : a.first < b.first;
        });
        for (const auto& [pid, st] : created)
            sink(static_cast<std::uint32_t>(st.parent), static_cast<std::uint32_t>(pid), true);
    }
    known = std::move(now);
}

bool ProcPoll::Start(EventSink sink) {
    if (thread_.joinable()) return false;
    stop_ = false;
    thread_ = std::thread([this, s = std::move(sink)] { Run(s); });
    return true;
}

void ProcPoll::Stop() {
    if (!thread_.joinable()) return;
    {
        std::lock_guard lock(mu_);
        stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
}

void ProcPoll::Run(EventSink sink) {
    Snapshot known;
    Scan(known, nullptr);  // what runs already was created before us
    std::unique_lock lock(mu_);
    while (!cv_.wait_for(lock, interval_, [this] { return stop_; })) {
        lock.unlock();
        Scan(known, sink);
        lock.lock();
    }
}

}  // namespace spawnmon
