// Fallback source: scans /proc at a fixed interval. A process that appears
// is a creation, one that disappears a termination; a process that lives
// shorter than the interval may be missed.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "driver/proc_stat.h"
#include "driver/process_source.h"

namespace spawnmon {

class ProcPoll : public ProcessSource {
public:
    explicit ProcPoll(std::chrono::milliseconds interval) : interval_(interval) {}
    ~ProcPoll() override { Stop(); }

    bool Start(EventSink sink) override;
    void Stop() override;
    const char* Name() const override { return "/proc poll"; }

    using Snapshot = std::unordered_map<pid_t, ProcStat>;
    // Brings `known` up to date with /proc and reports the difference:
    // terminations first, then creations in start order.
    static void Scan(Snapshot& known, const EventSink& sink);

private:
    void Run(EventSink sink);

    std::chrono::milliseconds interval_;
    std::thread thread_;
    std::mutex mu_;
    std::condition_variable cv_;
    bool stop_ = false;
};

}  // namespace spawnmon
