#include "clients/dorvzezizavazorov_consumer/worker_thread.h"

#include <system_error>

bool StartWorkerThread(std::thread& thread, std::atomic<int>& state, std::function<void()> body) {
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
