// The worker thread shape: a stop is never lost, whatever the thread waits
// in; owners stop in the reverse order of their start.
#include "support/worker_thread.h"

#include <pthread.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using kelvara::AsideQueue;
using kelvara::WakeSignal;
using kelvara::WorkerThread;
using kelvara::WorkerThreads;

// Runs `stop` aside and tells whether it returned within a generous bound.
// A stop that never returns would hold the test for ever: it ends the
// process instead.
bool Returns(const std::function<void()>& stop) {
    auto done = std::async(std::launch::async, stop);
    if (done.wait_for(60s) == std::future_status::ready) return true;
    std::fprintf(stderr, "a stop did not return\n");
    std::abort();
}

// A thread that sleeps in a wait of its own, without a time-out, until its
// run flag is cleared: only the stop's wake can end it.
TEST(WorkerThread, AStopEndsWhateverWaitTheThreadSleepsIn) {
    struct Case {
        const char* name;
        bool ownWait;  // a condition of the owner's, woken through the hook
    } cases[] = {{"its wake signal", false}, {"a wait of its own", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Many short lives, so a stop that lands between the thread's look at
        // its flag and its sleep is met too.
        for (int i = 0; i < 200; ++i) {
            WorkerThread thread;
            std::mutex lock;
            std::condition_variable woken;
            if (c.ownWait)
                thread.SetWakeHook([&] {
                    { std::lock_guard<std::mutex> hold(lock); }
                    woken.notify_all();
                });
            int turns = 0;
            ASSERT_TRUE(thread.Start("test-worker", [&] {
                while (thread.running()) {
                    ++turns;
                    if (c.ownWait) {
                        std::unique_lock<std::mutex> hold(lock);
                        woken.wait(hold, [&] { return !thread.running(); });
                    } else {
                        thread.WaitForWake(24h);
                    }
                }
            }));
            if (i % 2) std::this_thread::yield();
            ASSERT_TRUE(Returns([&] { thread.Stop(); })) << "life " << i;
            EXPECT_LE(turns, 1);
            EXPECT_FALSE(thread.started());
        }
    }
}

// A wake that comes before the wait is kept for it; one wake ends one wait.
TEST(WorkerThread, AWakeBeforeTheWaitIsKeptForIt) {
    WakeSignal shared;
    WorkerThread thread(shared);
    std::promise<void> firstWaitEnded;
    std::promise<bool> secondWaitWoken;
    shared.Wake();  // as a hand-off does before the thread waits
    ASSERT_TRUE(thread.Start("test-worker", [&] {
        firstWaitEnded.set_value();
        EXPECT_TRUE(thread.WaitForWake(24h));
        secondWaitWoken.set_value(thread.WaitForWake(50ms));
    }));
    ASSERT_EQ(firstWaitEnded.get_future().wait_for(60s), std::future_status::ready);
    auto second = secondWaitWoken.get_future();
    ASSERT_EQ(second.wait_for(60s), std::future_status::ready);
    EXPECT_FALSE(second.get());
    thread.Stop();
}

// A thread carries the name it was started with, as ps shows it; a start
// the system refuses says why and leaves the run flag down.
TEST(WorkerThreads, AThreadIsNamedAndARefusedStartSaysWhy) {
    {
        WorkerThreads registry;
        WorkerThread thread;
        std::promise<std::string> name;
        ASSERT_TRUE(registry.Start(thread, "sentry-watch-longer-than-fifteen", [&] {
            char buf[16] = {};
            pthread_getname_np(pthread_self(), buf, sizeof buf);
            name.set_value(buf);
        }));
        EXPECT_EQ(name.get_future().get(), "sentry-watch-lo");
        registry.StopAll();
        EXPECT_FALSE(thread.started());
    }
    // A user allowed no more processes: the kernel refuses the thread.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const rlimit none{0, 0};
        if (setgid(65534) != 0 || setuid(65534) != 0 || setrlimit(RLIMIT_NPROC, &none) != 0) _exit(2);
        WorkerThreads registry;
        WorkerThread thread;
        bool ran = false;
        const bool started = registry.Start(thread, "refused", [&] { ran = true; });
        registry.StopAll();
        const bool ok = !started && thread.error() == std::errc::resource_unavailable_try_again &&
                        !thread.running() && !thread.started() && !ran;
        _exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// Each started owner is stopped once, the last started first.
TEST(WorkerThreads, StopsTheOwnersInTheReverseOrderOfTheirStart) {
    std::vector<std::string> stopped;
    {
        WorkerThreads owners;
        for (const char* name : {"list copy watch", "checksum wait", "new files", "drive watch"})
            owners.Started([&stopped, name] { stopped.push_back(name); });
        owners.StopAll();
        EXPECT_EQ(stopped,
                  (std::vector<std::string>{"drive watch", "new files", "checksum wait", "list copy watch"}));
        owners.Started([&stopped] { stopped.push_back("updater monitor"); });
    }  // the end stops what was started since
    EXPECT_EQ(stopped.size(), 5u);
    EXPECT_EQ(stopped.back(), "updater monitor");
}

// A thread fed through its own queue, asleep on it, ends at the stop; what
// it took before is done.
class Collector : public AsideQueue<int> {
public:
    bool Start() {
        return AsideThread::Start("test-collector", [this] {
            for (;;) {
                std::unique_lock<std::mutex> hold(lock_);
                wake_.wait(hold, [this] { return !Running() || !waiting_.empty(); });
                if (!Running()) return;
                done.push_back(waiting_.front());
                waiting_.pop_front();
            }
        });
    }
    std::vector<int> done;  // the thread's until it is stopped
};

TEST(AsideThread, AStopWakesTheThreadAsleepOnItsQueue) {
    for (int i = 0; i < 200; ++i) {
        Collector c;
        ASSERT_TRUE(c.Start());
        c.Add(7);
        ASSERT_TRUE(Returns([&] { c.Stop(); })) << "life " << i;
        EXPECT_LE(c.done.size(), 1u);
    }
}

}  // namespace
