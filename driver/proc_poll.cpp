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
    if (thread_.joinable()) return SourceStart::Refused;
    table_ = ProcessTable{};
    if (!table_.Scan(nullptr)) return SourceStart::Refused;  // what runs already was created before us
    callbacks_ = std::move(callbacks);
    stop_ = false;
    return kelvara::StartThread(thread_, "spawnmon-poll", [this] { Run(); }) ? SourceStart::NoThread : SourceStart::Started;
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

void ProcPoll::Run() {
    const ImageCheck check{
        kYoung, static_cast<unsigned>(std::max<long long>(1, kOldCheckEvery / std::max(interval_, decltype(interval_){1})))};
    std::unique_lock lock(mu_);
    while (!cv_.wait_for(lock, interval_, [this] { return stop_; })) {
        lock.unlock();
        if (!table_.Scan(callbacks_.event, check)) {
            if (callbacks_.failed) callbacks_.failed("cannot read /proc");
            return;
        }
        lock.lock();
    }
}

}  // namespace spawnmon
