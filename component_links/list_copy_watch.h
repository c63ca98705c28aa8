// A protection program's side of the agent's list replacement: while linked
// to the agent, a thread sleeps until someone takes the agent's list copy
// mutex, then samples it (every 100 ms while a copy runs; unlinked, it sleeps
// until the link changes). When it sees the agent take it (the agent is
// replacing the list file) it marks the copy in progress, so the program does
// no list work, and closes the program's white and temporary list indexes
// once, under the list closed mutex and the program's own list mutexes; the
// mark clears once the copy mutex is free again. The agent's "LOAD_WHITE_LIST|" loads the new list.
// The Malware Blocker, the Device Watch and the sentry each run one with
// their own link, lists and log source.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <stop_token>
#include <utility>

#include "component_links/agent_link.h"
#include "lists/list_set.h"
#include "support/worker_thread.h"

namespace kelvara {

class ListCopyWatch {
public:
    // `logSource`: the program's source tag in the product log. `afterClose`,
    // when given, runs right after the lists close, still under the list
    // closed mutex and the list mutexes.
    ListCopyWatch(AgentLink& agent, lists::ListSet& lists, const char* logSource,
                  std::function<void()> afterClose = {})
        : agent_(agent), lists_(lists), logSource_(logSource), afterClose_(std::move(afterClose)) {
        // Shutdown ends the wait at once.
        thread_.SetWakeHook([this] { agent_.WakeListCopyWaiter(); });
    }
    ~ListCopyWatch() { Stop(); }
    ListCopyWatch(const ListCopyWatch&) = delete;
    ListCopyWatch& operator=(const ListCopyWatch&) = delete;

    // SetWhiteListCopyThreadFunc; false when the thread cannot start
    // (error() says why).
    bool Start();
    std::error_code error() const { return thread_.error(); }
    void Stop();

    // One turn on the caller's thread (the main thread, before it loads the
    // lists): turns run one at a time, so on return any close of the lists
    // that the agent's copy mutex asks for is done.
    void Turn() { Turn(std::stop_token{}); }

    // True from the turn that sees the agent take the copy mutex until one sees it free.
    bool copyInProgress() const { return copyInProgress_.load(); }

private:
    // One look at the copy mutex; `stop` ends a wait for the list closed mutex.
    void Turn(std::stop_token stop);
    void Log(const char* text) const;

    AgentLink& agent_;
    lists::ListSet& lists_;
    const char* logSource_;
    std::function<void()> afterClose_;
    std::mutex turnMu_;
    WorkerThread thread_;
    std::atomic<bool> copyInProgress_{false};
};

}  // namespace kelvara
