// Start and stop of the sentry's single worker threads, each with the state
// flag its loop watches (1 while it should run).
#pragma once

#include <atomic>
#include <functional>
#include <thread>

// Starts `body` on `thread` unless it runs already. The flag is set before the
// thread starts, so a stop right after the start is never lost; it is cleared
// again when the thread cannot be created.
bool StartWorkerThread(std::thread& thread, std::atomic<int>& state, std::function<void()> body);

// Clears the flag and joins the thread.
void StopWorkerThread(std::thread& thread, std::atomic<int>& state);
