#include "driver/proc_poll.h"

#include <algorithm>

#include "support/worker_thread.h"

namespace spawnmon {

namespace {
// A fresh child is checked for an exec at every scan for this long; older
// processes are each checked about once a second.
constexpr std::chrono::milliseconds kYoung{2000};
constexpr std::chrono::milliseconds kOldCheckEvery{1000};
}  // namespace

SourceStart ProcPoll::Start(SourceCallbacks callbacks) {
    if (thread_.started()) return SourceStart::Refused;
    table_ = ProcessTable{};
    if (!table_.Scan(nullptr)) return SourceStart::Refused;  // what runs already was created before us
    callbacks_ = std::move(callbacks);
    return thread_.Start("spawnmon-poll", [this] { Run(); }) ? SourceStart::Started : SourceStart::NoThread;
}

void ProcPoll::Stop() { thread_.Stop(); }

void ProcPoll::Run() {
    const ImageCheck check{
        kYoung, static_cast<unsigned>(std::max<long long>(1, kOldCheckEvery / std::max(interval_, decltype(interval_){1})))};
    for (;;) {
        thread_.WaitForWake(interval_);
        if (!thread_.running()) return;
        if (!table_.Scan(callbacks_.event, check)) {
            if (callbacks_.failed) callbacks_.failed("cannot read /proc");
            return;
        }
    }
}

}  // namespace spawnmon
