/*
 * Starts, wakes and stops threads that belong to objects. A stop clears the run flag, requests the
 * stop token, wakes the thread and then joins it, so a body has to look at its flag after every
 * wake. WorkerThreads collects these stops and runs the newest first.
 */
#include "support/worker_thread.h"

#include <pthread.h>

#include <algorithm>
#include <system_error>

namespace kelvara {

void WakeSignal::Wake() {
    {
        std::lock_guard<std::mutex> g(lock_);
        pending_ = true;
    }
    woken_.notify_one();
}

bool WakeSignal::Wait(std::chrono::milliseconds ms) {
    std::unique_lock<std::mutex> g(lock_);
    // A negative time counts as zero: a wake already pending is still taken, otherwise the call
    // returns false.
    if (!woken_.wait_for(g, ms < std::chrono::milliseconds(0) ? std::chrono::milliseconds(0) : ms,
                         [&] { return pending_; }))
        return false;
    pending_ = false;
    return true;
}

void WakeSignal::Wait() {
    std::unique_lock<std::mutex> g(lock_);
    woken_.wait(g, [&] { return pending_; });
    pending_ = false;
}

std::error_code StartThread(std::thread& thread, const std::string& name, std::function<void()> body) {
    // The kernel keeps 15 bytes of a thread's name.
    std::string shown = name.substr(0, 15);
    try {
        thread = std::thread([shown = std::move(shown), body = std::move(body)] {
            pthread_setname_np(pthread_self(), shown.c_str());
            body();
        });
    } catch (const std::system_error& e) {
        return e.code();
    }
    return {};
}

bool WorkerThread::Start(const std::string& name, std::function<void()> body) {
    // A thread whose body has returned stays joinable, so a new one starts only after Stop has
    // joined it.
    if (thread_.joinable()) return true;
    run_ = 1;
    stop_ = std::stop_source();
    error_ = StartThread(thread_, name, std::move(body));
    if (error_) {
        run_ = 0;
        return false;
    }
    return true;
}

void WorkerThread::Stop() {
    // Both stop signs are set before the wake, so the woken thread finds them and does not go back
    // to waiting.
    run_ = 0;
    stop_.request_stop();
    Wake();
    if (thread_.joinable()) thread_.join();
}

void WorkerThread::Wake() {
    wake_.Wake();
    if (wakeHook_) wakeHook_();
}

bool WorkerThreads::Start(WorkerThread& worker, const std::string& name, std::function<void()> body) {
    if (!worker.Start(name, std::move(body))) return false;
    // A restarted worker is already listed, so its stop is not added twice and it keeps its first
    // place in the order.
    if (std::find(kept_.begin(), kept_.end(), &worker) == kept_.end()) {
        kept_.push_back(&worker);
        Started([&worker] { worker.Stop(); });
    }
    return true;
}

void WorkerThreads::StopAll() {
    kept_.clear();
    while (!stops_.empty()) {
        auto stop = std::move(stops_.back());
        // Removed before it runs, so the loop also handles stops added meanwhile.
        stops_.pop_back();
        stop();
    }
}

// The hook takes lock_, so Stop must not be called with lock_ held.
AsideThread::AsideThread() {
    // Taken before the notify, so a thread between its test of the flag and
    // its wait never misses the stop.
    thread_.SetWakeHook([this] {
        { std::lock_guard<std::mutex> hold(lock_); }
        wake_.notify_one();
    });
}

bool AsideThread::Start(const std::string& name, std::function<void()> body) {
    std::lock_guard<std::mutex> hold(lock_);
    return thread_.Start(name, std::move(body));
}

}  // namespace kelvara
