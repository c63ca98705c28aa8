// A worker thread owned by an object: the owner starts it, wakes it and stops
// it (run flag cleared, thread woken, joined). Owners are stopped in the
// reverse order of their start, so a thread that feeds another, or uses a
// channel, is gone before what it relies on.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace kelvara {

// Starts `body` on `thread` as the thread `name` (as ps and /proc show it,
// cut to 15 bytes). When the system refuses a new thread (no memory for its
// stack, a process limit) the result is its reason, and `thread` is left as
// it was.
std::error_code StartThread(std::thread& thread, const std::string& name, std::function<void()> body);

// Auto-reset wake-up private to the process: a wake that comes before the
// wait is kept for it. A plain condition wait rather than a platform event:
// that one watches its word for a while before it sleeps, which pays off
// for a peer across a channel but is wasted on an idle wait that mostly
// runs out.
class WakeSignal {
public:
    // The next wait (or the one in progress) ends at once.
    void Wake();
    // Waits until woken or `ms` passed; true when woken.
    bool Wait(std::chrono::milliseconds ms);
    // Waits until woken.
    void Wait();

private:
    std::mutex lock_;
    std::condition_variable woken_;
    bool pending_ = false;
};

// One thread with its run flag (1 while it should run) and its wake-up.
class WorkerThread {
public:
    WorkerThread() = default;
    // A thread woken through a signal that others (a hand-off) share.
    explicit WorkerThread(WakeSignal& wake) : wake_(wake) {}
    WorkerThread(const WorkerThread&) = delete;
    WorkerThread& operator=(const WorkerThread&) = delete;
    ~WorkerThread() { Stop(); }

    // Starts `body` as the thread `name` unless it runs already. The flag is
    // set before the thread starts, so a stop right after the start is never
    // lost; it is cleared again when the thread cannot be created, and
    // error() says why.
    bool Start(const std::string& name, std::function<void()> body);
    // Clears the flag, wakes the thread (and whatever `wakeHook` wakes) and
    // joins it.
    void Stop();
    // Ends the thread's current wait (WaitForWake, or the hook's own).
    void Wake();
    // For the thread: waits until woken or `ms` passed; true when woken.
    bool WaitForWake(std::chrono::milliseconds ms) { return wake_.Wait(ms); }

    bool running() const { return run_ == 1; }
    // Requested at the stop, before the wake: for a body that hands it to
    // waits of their own (a condition_variable_any, a stop_callback).
    std::stop_token stopToken() const { return stop_.get_token(); }
    // The run flag, for loops that watch it themselves.
    std::atomic<int>& runFlag() { return run_; }
    bool started() const { return thread_.joinable(); }
    // Why the last start was refused; empty after a start that worked.
    std::error_code error() const { return error_; }
    // A thread that sleeps in a wait of its own (a read, a condition) is
    // woken through this as well.
    void SetWakeHook(std::function<void()> hook) { wakeHook_ = std::move(hook); }

private:
    std::atomic<int> run_{0};
    std::stop_source stop_;
    WakeSignal own_;
    WakeSignal& wake_ = own_;
    std::function<void()> wakeHook_;
    std::error_code error_;
    std::thread thread_;
};

// A program's registry of its long-lived threads: the stops of the owners
// started so far; StopAll runs them in the reverse order of their start.
class WorkerThreads {
public:
    // Starts `worker` as the thread `name` and keeps its stop, once however
    // often the worker is started again; false (and nothing kept) when the
    // system refuses the thread: worker.error() says why.
    bool Start(WorkerThread& worker, const std::string& name, std::function<void()> body);
    void Started(std::function<void()> stop) { stops_.push_back(std::move(stop)); }
    void StopAll();
    ~WorkerThreads() { StopAll(); }

private:
    std::vector<std::function<void()>> stops_;
    std::vector<const WorkerThread*> kept_;  // workers whose stop is in stops_
};

// A worker thread that works through its own queue: the queue lives in the
// derived class under `lock_`, and `wake_` is notified when work comes or
// the thread is to stop.
class AsideThread {
public:
    AsideThread();
    virtual ~AsideThread() = default;
    // Starts `body` as the thread `name` unless it runs already; false when
    // it cannot start (error() says why).
    bool Start(const std::string& name, std::function<void()> body);
    // Clears the run flag, wakes the thread and joins it.
    void Stop() { thread_.Stop(); }
    std::error_code error() const { return thread_.error(); }

protected:
    bool Running() { return thread_.running(); }

    std::mutex lock_;
    std::condition_variable wake_;
    WorkerThread thread_;
};

// An AsideThread whose queue holds items of one kind.
template <class Item>
class AsideQueue : public AsideThread {
public:
    void Add(Item item) {
        {
            std::lock_guard<std::mutex> hold(lock_);
            waiting_.push_back(std::move(item));
        }
        wake_.notify_one();
    }

protected:
    std::deque<Item> waiting_;  // under lock_
};

}  // namespace kelvara
