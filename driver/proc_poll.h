// Fallback source: scans /proc at a fixed interval. A process that appears,
// or a known one that shows another image (it exec'd), is a creation; one
// that disappears a termination. A process that lives shorter than the
// interval may be missed.
#pragma once

#include <chrono>

#include "driver/proc_table.h"
#include "driver/process_source.h"
#include "support/worker_thread.h"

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
    kelvara::WorkerThread thread_;
};

}  // namespace spawnmon
