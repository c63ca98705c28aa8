// Start and stop of the sentry's single worker threads, each with the state
// flag its loop watches (1 while it should run).
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

// Starts `body` on `thread` unless it runs already. The flag is set before the
// thread starts, so a stop right after the start is never lost; it is cleared
// again when the thread cannot be created.
bool StartWorkerThread(std::thread& thread, std::atomic<int>& state, std::function<void()> body);

// Clears the flag and joins the thread.
void StopWorkerThread(std::thread& thread, std::atomic<int>& state);

// A thread that works through its own queue aside from the main loop: the
// queue lives in the derived class under `lock_`, and `wake_` is signalled
// when work comes or the thread is to stop.
class AsideThread {
public:
    // Starts `body` unless it runs already; false when it cannot start.
    bool Start(std::function<void()> body);
    // Clears the run flag, wakes the thread and joins it.
    void Stop();

protected:
    bool Running();  // takes lock_

    std::mutex lock_;
    std::condition_variable wake_;
    bool running_ = false;  // under lock_
    std::thread thread_;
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
