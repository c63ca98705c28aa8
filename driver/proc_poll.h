// Fallback source: scans /proc at a fixed interval. A process that appears,
// or a known one that shows another image (it exec'd), is a creation; one
// that disappears a termination. A process that lives shorter than the
// interval may be missed.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "driver/proc_table.h"
#include "driver/process_source.h"

namespace spawnmon {

class ProcPoll : public ProcessSource {
public:
    explicit ProcPoll(std::chrono::milliseconds interval) : interval_(interval) {}
    ~ProcPoll() override { Stop(); }

    // Takes what runs now as known first; false when /proc cannot be read.
    SourceStart Start(SourceCallbacks callbacks) override;
    void Stop() override;
    const char* Name() const override { return "/proc poll"; }

private:
    void Run();

    std::chrono::milliseconds interval_;
    SourceCallbacks callbacks_;
    ProcessTable table_;
    std::thread thread_;
    std::mutex mu_;
    std::condition_variable cv_;
    bool stop_ = false;
};

}  // namespace spawnmon
