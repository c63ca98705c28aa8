#include "list_copy_watch.h"

#include <chrono>
#include <mutex>
#include <thread>

#include "agent_link.h"
#include "sentry_lists.h"
#include "wake.h"
#include "worker_thread.h"
#include "zezizav_log.h"

using namespace kelvara::lists;

namespace {

constexpr const char* kSrc = "list_copy_watch";
std::thread g_thread;
// One turn at a time: the main thread runs a turn before it loads the lists.
std::mutex g_turnLock;

constexpr plat::DWORD kWatchTurnMs = 100;

// Looks every 100 ms while the agent is linked (a plain sleep: the cheapest
// wake, and a stop waits at most that long); unlinked, there is nothing to
// look at until the link opens (ListCopyWatchLinked) or the watch stops.
void SetWhiteListCopyThreadFunc() {
    while (g_wl_thread_state == 1) {
        ListCopyWatchTurn();
        if (g_ZezizavAzorovConnectedToAgent)
            std::this_thread::sleep_for(std::chrono::milliseconds(kWatchTurnMs));
        else
            WaitForWake(WakeTarget::ListCopyWatch, plat::INFINITE);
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

bool StartListCopyWatch() { return StartWorkerThread(g_thread, g_wl_thread_state, SetWhiteListCopyThreadFunc); }

void ListCopyWatchLinked() { Wake(WakeTarget::ListCopyWatch); }

void StopListCopyWatch() {
    g_wl_thread_state = 0;
    Wake(WakeTarget::ListCopyWatch);
    StopWorkerThread(g_thread, g_wl_thread_state);
}
