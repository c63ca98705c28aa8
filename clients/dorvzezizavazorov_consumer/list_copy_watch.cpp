#include "clients/dorvzezizavazorov_consumer/list_copy_watch.h"

#include <mutex>
#include <thread>

#include "clients/dorvzezizavazorov_consumer/agent_link.h"
#include "clients/dorvzezizavazorov_consumer/sentry_context.h"
#include "platform/kernel_objects.h"
#include "clients/dorvzezizavazorov_consumer/sentry_lists.h"
#include "support/worker_thread.h"
#include "clients/dorvzezizavazorov_consumer/zezizav_log.h"

using namespace kelvara::lists;
using kelvara::zezizav::ListCopyState;

namespace {

constexpr const char* kSrc = "list_copy_watch";

// While a copy runs, its end (the agent frees the mutex, or ends holding it)
// is looked for every 100 ms.
constexpr plat::DWORD kWatchTurnMs = 100;

// Linked and idle, the watch sleeps until the agent takes the copy mutex (it
// reacts at once, well within the 100 ms the agent allows); unlinked, there
// is nothing to look at until the link opens or the watch stops.
void SetWhiteListCopyThreadFunc(SentryContext& ctx) {
    const plat::Handle wake = ctx.listCopy.wake;
    while (ctx.listCopy.thread.running()) {
        ListCopyWatchTurn(ctx);
        if (!ctx.listCopy.thread.running()) break;
        if (!ctx.agent.connected)
            plat::WaitForSingleObject(wake, plat::INFINITE);
        else if (ctx.lists.copyInProgress)
            plat::WaitForSingleObject(wake, kWatchTurnMs);
        else if (AgentLinkWaitListCopyOwned(ctx, wake) == plat::WAIT_FAILED)
            plat::WaitForSingleObject(wake, plat::INFINITE);  // the link was closed under us
    }
}

}  // namespace

void ListCopyWatchTurn(SentryContext& ctx) {
    // The link's handles belong to the main thread's link state; only look
    // while linked, and never through a handle the main thread is closing.
    if (!ctx.agent.connected) return;
    std::lock_guard<std::mutex> turn(ctx.listCopy.turnLock);
    if (!AgentLinkTryListCopy(ctx)) {
        // The agent holds the copy mutex: it is replacing the list.
        if (ctx.lists.copyInProgress) return;
        ctx.lists.copyInProgress = 1;
        MsLog(kSrc, "SetWhiteListCopyThreadFunc", QPX_LOG_DEBUG, "g_AgentWhiteListCopyInProgress was set to TRUE.");
        AgentLinkHoldListClosed(ctx, [&ctx] {
            ListSet& l = ctx.lists.set;
            ListSet::Lock white(l.mutex(ListSet::Which::White));
            ListSet::Lock alt(l.mutex(ListSet::Which::Alt));
            l.CloseDownWhiteListObjects();
            SyncListIndexFlags(ctx.lists);
        });
    } else if (ctx.lists.copyInProgress) {
        ctx.lists.copyInProgress = 0;
        MsLog(kSrc, "SetWhiteListCopyThreadFunc", QPX_LOG_DEBUG, "g_AgentWhiteListCopyInProgress was reset to FALSE.");
    }
}

bool StartListCopyWatch(SentryContext& ctx) {
    ListCopyState& watch = ctx.listCopy;
    if (!watch.wake) {
        watch.wake = plat::CreateEvent(nullptr, plat::FALSE, plat::FALSE, nullptr);
        if (watch.wake) watch.thread.SetWakeHook([&watch] { plat::SetEvent(watch.wake); });
    }
    return watch.wake && watch.thread.Start([&ctx] { SetWhiteListCopyThreadFunc(ctx); });
}

void ListCopyWatchLinkChanged(SentryContext& ctx) {
    if (ctx.listCopy.wake) plat::SetEvent(ctx.listCopy.wake);
}

void StopListCopyWatch(SentryContext& ctx) { ctx.listCopy.thread.Stop(); }
