#include "clients/dorvzezizavazorov_consumer/agent_link.h"

#include <unistd.h>

#include <mutex>

#include "clients/dorvzezizavazorov_consumer/cache_files.h"
#include "clients/dorvzezizavazorov_consumer/sentry_context.h"
#include "platform/kernel_objects.h"
#include "lists/list_files.h"
#include "clients/dorvzezizavazorov_consumer/zezizav_config.h"
#include "clients/dorvzezizavazorov_consumer/zezizav_log.h"
#include "clients/dorvzezizavazorov_consumer/zezizav_objects.h"

using namespace kelvara;

namespace {

constexpr const char* kSrc = "agent_link";

// Guards the link's handles against a close by the main thread while the
// list copy watch uses them.

void Pause100() { ::usleep(100 * 1000); }

// Opens one agent mutex while unset, then pauses when it opened (a missing
// one has nothing to wait for); logs "<global>==NULL".
bool OpenAgentMutex(ChannelMutex& m, const char* name, const char* global, bool quiet = false) {
    if (!m.IsSet()) {
        const int ok = m.Open(name);
        if (ok == 1) Pause100();
        if (ok != 1) {
            if (!quiet) MsLog(kSrc, "OpenAgentInterface", QPX_LOG_DEBUG, "%s==NULL", global);
            return false;
        }
    }
    return true;
}

// A sentry killed while it carried out a command leaves the command slot's
// writer semaphore taken, and the agent could never send again. Checked once
// per run, when the slot is first opened: a command that waits is left for
// the loop; a writer still taken after settleMs with nothing signalled is
// freed (the command the dead run had taken is not carried out again).
void RecoverCommandSlot(SentryContext& ctx, plat::DWORD settleMs) {
    if (ctx.agent.commandSlotChecked) return;
    ctx.agent.commandSlotChecked = true;
    auto commandWaits = [&ctx] {
        if (!ctx.agent.commands.TryTakeReader(0)) return false;
        ctx.agent.commands.ReleaseReader();
        return true;
    };
    if (commandWaits()) return;
    if (ctx.agent.commands.AcquireWriter(settleMs)) {
        ctx.agent.commands.ReleaseWriter();
        return;
    }
    if (commandWaits()) return;
    MsLog(kSrc, "OpenAgentInterface", QPX_LOG_DEBUG, "Command slot held by an earlier run; freed.");
    ctx.agent.commands.ReleaseWriter();
}

}  // namespace

int OpenAgentInterface(SentryContext& ctx) {
    std::lock_guard<std::recursive_mutex> lock(ctx.agent.lock);
    // No busy mutex: the agent has not linked to us (or does not run).
    if (!OpenAgentMutex(ctx.agent.busy, names::kAgentBusyZezizavAzorov, "", true)) return 0;
    if (!OpenAgentMutex(ctx.agent.listCopy, names::kListCopyZezizavAzorov, "g_ZezizavAzorovWLCopy_MUTEX") ||
        !OpenAgentMutex(ctx.agent.presence, names::kAgentForZezizavAzorov, "g_TheAgentMS_MUTEX") ||
        !OpenAgentMutex(ctx.agent.controlFile, names::kControlFileLock, "g_KVControlFile_MUTEX") ||
        !OpenAgentMutex(ctx.agent.listClosed, names::kListClosedZezizavAzorov, "g_WhiteListClosedMS_MUTEX"))
        return 0;
    if (!ctx.agent.commands.IsSet()) {
        const int ok = ctx.agent.commands.Open(names::kAgentToZezizavAzorov);
        if (ok == 1) Pause100();
        if (ok != 1) {
            MsLog(kSrc, "OpenAgentInterface", QPX_LOG_DEBUG, "%s==NULL",
                  ctx.agent.commands.failed() ? ctx.agent.commands.failed() : "g_hAgentOutgoingMSMemory");
            return 0;
        }
        RecoverCommandSlot(ctx, 1000);
    }

    MsLog(kSrc, "OpenAgentInterface", QPX_LOG_DEBUG, "g_ValidatePID = [%d]", ctx.agent.validatePid);
    if (ctx.agent.validatePid == 0) {
        ctx.objects.pidMap.Announce();
        return 1;
    }
    MsLog(kSrc, "OpenAgentInterface", QPX_LOG_DEBUG, "Verifying agent...");
    // Bounded: an agent that dies or hangs mid-handshake costs one refused
    // attempt, never a frozen loop.
    const int accepted = ctx.objects.pidMap.VerifyAgent(ctx.objects.pid);
    MsLog(kSrc, "OpenAgentInterface", QPX_LOG_DEBUG, "%s",
          accepted ? "Agent verify passed!" : "Agent could not be verified. Interface will be closed.");
    return accepted;
}

int CheckAgentInterface(SentryContext& ctx) {
    if (!ctx.agent.busy.IsSet() || !ctx.agent.listCopy.IsSet() || !ctx.agent.presence.IsSet() ||
        !ctx.agent.listClosed.IsSet() || !ctx.agent.commands.IsSet())
        return 0;
    return ctx.agent.presence.OwnerRunning(PresenceRule::Component);
}

void CloseAgentInterface(SentryContext& ctx) {
    std::lock_guard<std::recursive_mutex> lock(ctx.agent.lock);
    ctx.agent.controlFile.Close();
    ctx.agent.presence.Close();
    ctx.agent.listCopy.Close();
    ctx.agent.listClosed.Close();
    ctx.agent.busy.Close();
    ctx.agent.commands.Close(/*releaseSemaphores=*/true);
}

bool AgentLinkTryListCopy(SentryContext& ctx) {
    std::lock_guard<std::recursive_mutex> lock(ctx.agent.lock);
    if (!ctx.agent.listCopy.IsSet() || ctx.agent.listCopy.Take(0)) {
        if (ctx.agent.listCopy.IsSet()) ctx.agent.listCopy.Release();
        return true;
    }
    return false;
}

plat::DWORD AgentLinkWaitListCopyOwned(SentryContext& ctx, plat::Handle wake) {
    plat::Handle copy;
    {
        std::lock_guard<std::recursive_mutex> lock(ctx.agent.lock);
        copy = ctx.agent.listCopy.handle();
    }
    // The wait keeps the object alive even when the main thread closes the
    // link meanwhile; it wakes the watch then.
    return copy ? plat::WaitForMutexOwned(copy, wake, plat::INFINITE) : plat::WAIT_FAILED;
}

void AgentLinkHoldListClosed(SentryContext& ctx, const std::function<void()>& fn) {
    std::lock_guard<std::recursive_mutex> lock(ctx.agent.lock);
    if (!ctx.agent.listClosed.IsSet() || !ctx.agent.listClosed.Take(plat::INFINITE)) return;
    fn();
    ctx.agent.listClosed.Release();
}

int CacheFileExists(const kelvara::zezizav::ZezizavConfig& cfg) { return kelvara::lists::FileOpensReadWrite(cfg.eventCachePath) ? 1 : 0; }
int MainBuffCacheFileExists(const kelvara::zezizav::ZezizavConfig& cfg) {
    return kelvara::lists::FileOpensReadWrite(cfg.buffOverflowPath) ? 1 : 0;
}
