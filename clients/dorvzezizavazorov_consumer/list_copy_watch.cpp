#include "clients/dorvzezizavazorov_consumer/list_copy_watch.h"

#include <mutex>
#include <thread>

#include "clients/dorvzezizavazorov_consumer/agent_link.h"
#include "platform/kernel_objects.h"
#include "clients/dorvzezizavazorov_consumer/sentry_lists.h"
#include "clients/dorvzezizavazorov_consumer/worker_thread.h"
#include "clients/dorvzezizavazorov_consumer/zezizav_log.h"

using namespace kelvara::lists;

namespace {

constexpr const char* kSrc = "list_copy_watch";
std::thread g_thread;
// One turn at a time: the main thread runs a turn before it loads the lists.
std::mutex g_turnLock;
// Auto reset, private: the link opened or closed, or the watch stops.
plat::Handle g_wake = nullptr;

// While a copy runs, its end (the agent frees the mutex, or ends holding it)
// is looked for every 100 ms.
constexpr plat::DWORD kWatchTurnMs = 100;

// Linked and idle, the watch sleeps until the agent takes the copy mutex (it
// reacts at once, well within the 100 ms the agent allows); unlinked, there
// is nothing to look at until the link opens or the watch stops.
void SetWhiteListCopyThreadFunc() {
    while (g_wl_thread_state == 1) {
        ListCopyWatchTurn();
        if (g_wl_thread_state != 1) break;
        if (!g_ZezizavAzorovConnectedToAgent)
            plat::WaitForSingleObject(g_wake, plat::INFINITE);
        else if (g_AgentWhiteListCopyInProgress)
            plat::WaitForSingleObject(g_wake, kWatchTurnMs);
        else if (AgentLinkWaitListCopyOwned(g_wake) == plat::WAIT_FAILED)
            plat::WaitForSingleObject(g_wake, plat::INFINITE);  // the link was closed under us
    }
}

}  // namespace

std::atomic<int> g_wl_thread_state{0};

void ListCopyWatchTurn() {
    // The link's handles belong to the main thread's link state; only look
    // while linked, and never through a handle the main thread is closing.
    if (!g_ZezizavAzorovConnectedToAgent) return;
    std::lock_guard<std::mutex> turn(g_turnLock);
    if (!AgentLinkTryListCopy()) {
        // The agent holds the copy mutex: it is replacing the list.
        if (g_AgentWhiteListCopyInProgress) return;
        g_AgentWhiteListCopyInProgress = 1;
        MsLog(kSrc, "SetWhiteListCopyThreadFunc", QPX_LOG_DEBUG, "g_AgentWhiteListCopyInProgress was set to TRUE.");
        AgentLinkHoldListClosed([] {
            ListSet& l = MsLists();
            ListSet::Lock white(l.mutex(ListSet::Which::White));
            ListSet::Lock alt(l.mutex(ListSet::Which::Alt));
            l.CloseDownWhiteListObjects();
            SyncListIndexFlags();
        });
    } else if (g_AgentWhiteListCopyInProgress) {
        g_AgentWhiteListCopyInProgress = 0;
        MsLog(kSrc, "SetWhiteListCopyThreadFunc", QPX_LOG_DEBUG, "g_AgentWhiteListCopyInProgress was reset to FALSE.");
    }
}

bool StartListCopyWatch() {
    if (!g_wake) g_wake = plat::CreateEvent(nullptr, plat::FALSE, plat::FALSE, nullptr);
    return g_wake && StartWorkerThread(g_thread, g_wl_thread_state, SetWhiteListCopyThreadFunc);
}

void ListCopyWatchLinkChanged() {
    if (g_wake) plat::SetEvent(g_wake);
}

void StopListCopyWatch() {
    g_wl_thread_state = 0;
    ListCopyWatchLinkChanged();
    StopWorkerThread(g_thread, g_wl_thread_state);
}
