/*
 * Starts and stops single worker threads by a flag their loops watch, raised before the thread
 * exists and lowered before the join, kept either in the caller's atomic or under a mutex.
 */
#include "clients/dorvzezizavazorov_consumer/worker_thread.h"

#include <system_error>

bool StartWorkerThread(std::thread& thread, std::atomic<int>& state, std::function<void()> body) {
    // A thread that has ended but was not joined still counts as running here.
    if (thread.joinable()) return true;
    state = 1;
    try {
        thread = std::thread(std::move(body));
    } catch (const std::system_error&) {
        state = 0;
        return false;
    }
    return true;
}

void StopWorkerThread(std::thread& thread, std::atomic<int>& state) {
    state = 0;
    if (thread.joinable()) thread.join();
}

bool AsideThread::Start(std::function<void()> body) {
    std::lock_guard<std::mutex> hold(lock_);
    if (thread_.joinable()) return true;
    running_ = true;
    try {
        thread_ = std::thread(std::move(body));
    } catch (const std::system_error&) {
        running_ = false;
        return false;
    }
    return true;
}

void AsideThread::Stop() {
    {
        std::lock_guard<std::mutex> hold(lock_);
        running_ = false;
    }
    wake_.notify_one();
    // Joined without lock_, which the body needs in Running() to see the cleared flag.
    if (thread_.joinable()) thread_.join();
}

bool AsideThread::Running() {
    std::lock_guard<std::mutex> hold(lock_);
    return running_;
}
