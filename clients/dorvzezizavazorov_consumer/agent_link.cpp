#include "clients/dorvzezizavazorov_consumer/agent_link.h"

#include <unistd.h>

#include <mutex>

#include "clients/dorvzezizavazorov_consumer/cache_files.h"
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
std::recursive_mutex g_agent_link_lock;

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
void RecoverCommandSlot(plat::DWORD settleMs) {
    static bool checked = false;
    if (checked) return;
    checked = true;
    auto commandWaits = [] {
        if (!g_agent_command_channel.TryTakeReader(0)) return false;
        g_agent_command_channel.ReleaseReader();
        return true;
    };
    if (commandWaits()) return;
    if (g_agent_command_channel.AcquireWriter(settleMs)) {
        g_agent_command_channel.ReleaseWriter();
        return;
    }
    if (commandWaits()) return;
    MsLog(kSrc, "OpenAgentInterface", QPX_LOG_DEBUG, "Command slot held by an earlier run; freed.");
    g_agent_command_channel.ReleaseWriter();
}

}  // namespace

ChannelMutex g_ZezizavAzorov_AUDIT_MUTEX;
ChannelMutex g_ZezizavAzorovWLCopy_MUTEX;
ChannelMutex g_TheAgentMS_MUTEX;
ChannelMutex g_KVControlFile_MUTEX;
ChannelMutex g_WhiteListClosedMS_MUTEX;
SlotChannel g_agent_command_channel;
std::atomic<int> g_ZezizavAzorovConnectedToAgent{0};
int g_ValidatePID = 0;

int OpenAgentInterface() {
    std::lock_guard<std::recursive_mutex> lock(g_agent_link_lock);
    // No busy mutex: the agent has not linked to us (or does not run).
    if (!OpenAgentMutex(g_ZezizavAzorov_AUDIT_MUTEX, names::kAgentBusyZezizavAzorov, "", true)) return 0;
    if (!OpenAgentMutex(g_ZezizavAzorovWLCopy_MUTEX, names::kListCopyZezizavAzorov, "g_ZezizavAzorovWLCopy_MUTEX") ||
        !OpenAgentMutex(g_TheAgentMS_MUTEX, names::kAgentForZezizavAzorov, "g_TheAgentMS_MUTEX") ||
        !OpenAgentMutex(g_KVControlFile_MUTEX, names::kControlFileLock, "g_KVControlFile_MUTEX") ||
        !OpenAgentMutex(g_WhiteListClosedMS_MUTEX, names::kListClosedZezizavAzorov, "g_WhiteListClosedMS_MUTEX"))
        return 0;
    if (!g_agent_command_channel.IsSet()) {
        const int ok = g_agent_command_channel.Open(names::kAgentToZezizavAzorov);
        if (ok == 1) Pause100();
        if (ok != 1) {
            MsLog(kSrc, "OpenAgentInterface", QPX_LOG_DEBUG, "%s==NULL",
                  g_agent_command_channel.failed() ? g_agent_command_channel.failed() : "g_hAgentOutgoingMSMemory");
            return 0;
        }
        RecoverCommandSlot(1000);
    }

    MsLog(kSrc, "OpenAgentInterface", QPX_LOG_DEBUG, "g_ValidatePID = [%d]", g_ValidatePID);
    if (g_ValidatePID == 0) {
        g_pid_map.Announce();
        return 1;
    }
    MsLog(kSrc, "OpenAgentInterface", QPX_LOG_DEBUG, "Verifying agent...");
    // Bounded: an agent that dies or hangs mid-handshake costs one refused
    // attempt, never a frozen loop.
    const int accepted = g_pid_map.VerifyAgent(g_MS_PID_VAL);
    MsLog(kSrc, "OpenAgentInterface", QPX_LOG_DEBUG, "%s",
          accepted ? "Agent verify passed!" : "Agent could not be verified. Interface will be closed.");
    return accepted;
}

int CheckAgentInterface() {
    if (!g_ZezizavAzorov_AUDIT_MUTEX.IsSet() || !g_ZezizavAzorovWLCopy_MUTEX.IsSet() ||
        !g_TheAgentMS_MUTEX.IsSet() || !g_WhiteListClosedMS_MUTEX.IsSet() || !g_agent_command_channel.IsSet())
        return 0;
    return g_TheAgentMS_MUTEX.OwnerRunning(PresenceRule::Component);
}

void CloseAgentInterface() {
    std::lock_guard<std::recursive_mutex> lock(g_agent_link_lock);
    g_KVControlFile_MUTEX.Close();
    g_TheAgentMS_MUTEX.Close();
    g_ZezizavAzorovWLCopy_MUTEX.Close();
    g_WhiteListClosedMS_MUTEX.Close();
    g_ZezizavAzorov_AUDIT_MUTEX.Close();
    g_agent_command_channel.Close(/*releaseSemaphores=*/true);
}

bool AgentLinkTryListCopy() {
    std::lock_guard<std::recursive_mutex> lock(g_agent_link_lock);
    if (!g_ZezizavAzorovWLCopy_MUTEX.IsSet() || g_ZezizavAzorovWLCopy_MUTEX.Take(0)) {
        if (g_ZezizavAzorovWLCopy_MUTEX.IsSet()) g_ZezizavAzorovWLCopy_MUTEX.Release();
        return true;
    }
    return false;
}

plat::DWORD AgentLinkWaitListCopyOwned(plat::Handle wake) {
    plat::Handle copy;
    {
        std::lock_guard<std::recursive_mutex> lock(g_agent_link_lock);
        copy = g_ZezizavAzorovWLCopy_MUTEX.handle();
    }
    // The wait keeps the object alive even when the main thread closes the
    // link meanwhile; it wakes the watch then.
    return copy ? plat::WaitForMutexOwned(copy, wake, plat::INFINITE) : plat::WAIT_FAILED;
}

void AgentLinkHoldListClosed(const std::function<void()>& fn) {
    std::lock_guard<std::recursive_mutex> lock(g_agent_link_lock);
    if (!g_WhiteListClosedMS_MUTEX.IsSet() || !g_WhiteListClosedMS_MUTEX.Take(plat::INFINITE)) return;
    fn();
    g_WhiteListClosedMS_MUTEX.Release();
}

int CacheFileExists(const kelvara::zezizav::ZezizavConfig& cfg) { return kelvara::lists::FileOpensReadWrite(cfg.eventCachePath) ? 1 : 0; }
int MainBuffCacheFileExists(const kelvara::zezizav::ZezizavConfig& cfg) {
    return kelvara::lists::FileOpensReadWrite(cfg.buffOverflowPath) ? 1 : 0;
}
