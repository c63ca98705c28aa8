/*
 * Creates the sentry's shared kernel objects in a fixed order and closes them again. Open() runs
 * through small helpers that accept an object already set, create a missing one, or log the
 * failure; the first failure of a needed object ends it. The Blocker link starts after the slots
 * and the process-id map exist, and the desktop objects come last because the program can run
 * without them. Close() stops that link first and then takes the objects down. CheckMSInstance()
 * stands apart and guards against a second running process.
 */
#include "clients/dorvzezizavazorov_consumer/zezizav_objects.h"

#include <cstdio>

#include "platform/process.h"
#include "clients/dorvzezizavazorov_consumer/zezizav_log.h"

using namespace kelvara;

namespace {

constexpr const char* kSrc = "zezizav_objects";

constexpr SlotNames kBlockerToMainNames{"Malware Blocker Watch To Main Writer Semaphore",
                                        "Malware Blocker Watch To Main Reader Semaphore",
                                        "Malware Blocker Watch Thread Shared Zezizav Azorov Mem"};

// The result is false in every case, so a call can end a chain of || as its last alternative.
bool Fail(const char* what, const char* global) {
    MsLog(kSrc, "OpenMainInterface", QPX_LOG_DEBUG, "Exiting Zezizav Azorov. %s failed: %s", what, global);
    return false;
}

// True for a presence already set, so a second Open() does not create it twice.
bool Presence(ChannelMutex& m, const char* name, const char* global) {
    return m.IsSet() || m.CreatePresence(name) == 1 || Fail("CreateMutex", global);
}

bool Mutex(ChannelMutex& m, const char* name, const char* global) {
    return m.IsSet() || m.Create(name) == 1 || Fail("CreateMutex", global);
}

bool Slot(SlotChannel& s, const SlotNames& names, const char* global) {
    if (s.IsSet() || s.Create(names) == 1) return true;
    // The channel's own name for the part that failed is preferred; the caller's name is the
    // fallback when it gives none.
    return Fail("Create", s.failed() ? s.failed() : global);
}

bool Box(Mailbox& b, const MailboxNames& names, const char* global) {
    if (b.IsSet() || b.Create(names) == 1) return true;
    return Fail("Create", b.failed() ? b.failed() : global);
}

}  // namespace

int MainInterface::Open() {
    // The && chain stops at the first failure, so the objects after it are not attempted and the
    // log names just one.
    kelvara::zezizav::SentryObjects& objects = links_.objects;
    const bool ok =
        Presence(objects.agentPresence, names::kZezizavAzorovForAgent, "g_MUTEX_malware_sentry") &&
        (objects.dataReceived.IsSet() || objects.dataReceived.Create(names::kSentryDataReceived, 1, 1) == 1 ||
         Fail("CreateSemaphore", "g_SEM_data_received")) &&
        Mutex(objects.toBlockerCacheFile, names::kSentryToBlockerCacheFile, "g_MUTEX_MS_TO_MB_FILE") &&
        Presence(objects.blockerPresence, names::kZezizavAzorovForBlocker, "g_MUTEX_ZezizavAzorovExeBlock") &&
        Mutex(objects.watchCache, "KV Zezizav Azorov Drive Watch Thread Buffer File Mutex",
              "g_MUTEX_drive_watch_thread_buff_cache") &&
        Mutex(objects.watchCacheCopy, "KV Zezizav Azorov Drive Watch Thread Buffer File Copy Mutex",
              "g_MUTEX_drive_watch_thread_buff_cache_cpy") &&
        Mutex(objects.checksumCacheCopy, "KV Zezizav Azorov Checksum Wait Thread Buffer File Copy Mutex",
              "g_MUTEX_checksum_wait_thread_buff_cache_cpy") &&
        Mutex(objects.mainToChecksumCacheCopy,
              "KV Zezizav Azorov Main To Checksum Wait Thread Buffer File Copy Mutex",
              "g_MUTEX_main_checksum_wait_thread_buff_cache_cpy") &&
        Slot(objects.reports, names::kZezizavAzorovToAgent, "g_hMS_SEM_MAIN_W") &&
        Slot(objects.toBlocker, names::kZezizavAzorovToBlocker, "g_hExeBlocker_SEM_W") &&
        Slot(objects.blockerToMain, kBlockerToMainNames, "g_hMalwareBlockerToMain_SEM_W");
    // What was created so far stays open here; Close() releases it.
    if (!ok) return 0;

    if (!objects.pidMap.IsSet()) {
        if (objects.pidMap.Create(names::kZezizavAzorovPid, objects.pid) != 1) {
            MsLog(kSrc, "OpenMainInterface", QPX_LOG_DEBUG, "CreateFileMapping failed: g_hMemoryPIDVal! Exiting...");
            return 0;
        }
        MsLog(kSrc, "OpenMainInterface", QPX_LOG_DEBUG, "PID has been stored in shared memory!");
    }

    // Only 1 and 2 need action: 0 is a fresh start and -1 a watch already running. With 1 the
    // opening goes on without a Blocker, with 2 it fails.
    if (const int started = links_.blocker.start(); started == 1) {
        MsLog(kSrc, "OpenMainInterface", QPX_LOG_DEBUG, "Could not start Malware Blocker Monitoring!");
        MsLog(kSrc, "OpenMainInterface", QPX_LOG_DEBUG,
              "Zezizav Azorov will not quarantine blocked processes until it connects to Blocker.");
    } else if (started == 2) {
        MsLog(kSrc, "OpenMainInterface", QPX_LOG_DEBUG,
              "Could not start Malware Blocker Monitoring! Shut down event could not be created. "
              "Zezizav Azorov exiting...");
        return 0;
    }

    if (!Box(objects.relayToBlocker, names::kZezizavAzorovRelayToBlocker, "g_MSCommandBlockerGUIMem_MUTEX"))
        return 0;
    // Desktop-facing names can be taken by any member of the desktop group;
    // one we refuse means no desktop program, never no protection.
    if (!Presence(objects.desktopPresence, names::kZezizavAzorovForDesktop, "g_TheMSGUI_MUTEX") ||
        !Box(objects.toDesktop, names::kZezizavAzorovToDesktop, "g_MSCommandGUIMem_MUTEX")) {
        MsLog(kSrc, "OpenMainInterface", QPX_LOG_ERROR, "Desktop link objects refused; running without the desktop program.");
        // Both are closed, since the presence may have been created before the mailbox was
        // refused. Open() still reports success.
        objects.desktopPresence.Close();
        objects.toDesktop.Close();
    }
    return 1;
}

void MainInterface::Close() {
    kelvara::zezizav::SentryObjects& objects = links_.objects;
    // Stopped before the objects are closed, so the link does not run on slots that are gone. The
    // rest follows roughly the reverse of Open(), with the agent's presence last.
    links_.blocker.stop();
    objects.relayToBlocker.Close();
    objects.toDesktop.Close();
    objects.desktopPresence.Close();
    objects.pidMap.Close();
    objects.blockerToMain.Close();
    // What the hand-offs held is in the work journal for the next start.
    links_.watch.Clear();
    links_.toChecksum.Clear();
    links_.fromChecksum.Clear();
    objects.toBlocker.Close();
    objects.reports.Close();
    objects.mainToChecksumCacheCopy.Close();
    objects.checksumCacheCopy.Close();
    objects.watchCacheCopy.Close();
    objects.watchCache.Close();
    objects.blockerPresence.Close();
    objects.toBlockerCacheFile.Close();
    objects.dataReceived.Close();
    objects.agentPresence.Close();
}

int CheckMSInstance(plat::SingleInstanceLock& instance, long pid) {
    // A lock already held counts as success, so the holder can ask again. || binds tighter than
    // ?:, so the test covers both calls.
    const int single = instance.held() || instance.Acquire("brandel") ? 1 : 0;
    MsLog(kSrc, "CheckMSInstance", QPX_LOG_DEBUG, "ZezizavAzorovPID: %ld", pid);
    return single;
}
