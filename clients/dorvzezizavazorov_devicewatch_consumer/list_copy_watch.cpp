/*
 * Polls the agent's list copy mutex from a thread of its own and mirrors its state in inProgress,
 * which other threads may read. Work is done only when that state changes: the white list is
 * closed once as a copy begins, and the flag is cleared once it is over.
 */
#include "clients/dorvzezizavazorov_devicewatch_consumer/list_copy_watch.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <system_error>

#include "clients/dorvzezizavazorov_devicewatch_consumer/dw_config.h"

namespace kelvara::devicewatch {
namespace {
constexpr plat::DWORD kListClosedWaitMs = 1000;
}

void ListCopyWatch::Turn() {
    if (!agent_.linked) return;
    if (agent_.ListCopyFree()) {
        // The exchange gives the old value, so the reset is logged once per copy and not on each
        // idle turn.
        if (inProgress.exchange(false))
            Log("SetWhiteListCopyThreadFunc", "g_AgentWhiteListCopyInProgress was reset to FALSE.");
        return;
    }
    if (inProgress.exchange(true)) return;
    Log("SetWhiteListCopyThreadFunc", "g_AgentWhiteListCopyInProgress was set to TRUE.");
    agent_.HoldListClosed(
        [&] {
            // The white-list mutex is taken inside the list closed hold; this order has to be kept
            // wherever both are taken.
            lists::ListSet::Lock white(lists_.mutex(lists::ListSet::Which::White));
            lists_.CloseDownWhiteListObjects();
        },
        kListClosedWaitMs);
}

bool ListCopyWatch::Start() {
    if (thread_.joinable()) return true;
    try {
        thread_ = std::jthread([this](std::stop_token stop) {
            std::mutex m;
            std::condition_variable_any cv;
            std::unique_lock<std::mutex> lock(m);
            for (;;) {
                // The predicate is constantly false, so this is a 100 ms pause that a stop request
                // cuts short. The mutex guards nothing; the wait merely needs one.
                cv.wait_for(lock, stop, std::chrono::milliseconds(100), [] { return false; });
                if (stop.stop_requested()) return;
                Turn();
            }
        });
    } catch (const std::system_error&) {
        return false;
    }
    return true;
}

void ListCopyWatch::Stop() {
    if (!thread_.joinable()) return;
    thread_.request_stop();
    // After the join the thread is no longer joinable, so a second Stop does nothing and Start may
    // be called again.
    thread_.join();
}

}  // namespace kelvara::devicewatch
