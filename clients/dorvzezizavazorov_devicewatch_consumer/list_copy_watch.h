// The Device Watch's part in the agent's list replacement. It keeps no list,
// but while the agent holds its list copy mutex it marks the copy in
// progress (no report turn then) and closes its (empty) white list under the
// list closed mutex and its white-list mutex, as every protection program
// does; the mark clears once the copy mutex is free again.
#pragma once

#include <atomic>
#include <stop_token>
#include <thread>

#include "clients/dorvzezizavazorov_devicewatch_consumer/agent_link.h"
#include "lists/list_set.h"

namespace kelvara::devicewatch {

class ListCopyWatch {
public:
    ListCopyWatch(AgentLink& agent, lists::ListSet& lists) : agent_(agent), lists_(lists) {}
    ~ListCopyWatch() { Stop(); }
    ListCopyWatch(const ListCopyWatch&) = delete;
    ListCopyWatch& operator=(const ListCopyWatch&) = delete;

    // SetWhiteListCopyThreadFunc, every 100 ms; false when it cannot start.
    bool Start();
    void Stop();
    // One look at the copy mutex.
    void Turn();

    // g_AgentWhiteListCopyInProgress.
    std::atomic<bool> inProgress{false};

private:
    AgentLink& agent_;
    lists::ListSet& lists_;
    std::jthread thread_;
};

}  // namespace kelvara::devicewatch
