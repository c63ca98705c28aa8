#include "clients/dorvzezizavazorov_consumer/zezizav_objects.h"

#include <cstdio>

#include "clients/dorvzezizavazorov_consumer/blocker_link.h"
#include "platform/process.h"
#include "clients/dorvzezizavazorov_consumer/zezizav_log.h"

using namespace kelvara;

namespace {

constexpr const char* kSrc = "zezizav_objects";

constexpr SlotNames kBlockerToMainNames{"Malware Blocker Watch To Main Writer Semaphore",
                                        "Malware Blocker Watch To Main Reader Semaphore",
                                        "Malware Blocker Watch Thread Shared Zezizav Azorov Mem"};

bool Fail(const char* what, const char* global) {
    MsLog(kSrc, "OpenMainInterface", QPX_LOG_DEBUG, "Exiting Zezizav Azorov. %s failed: %s", what, global);
    return false;
}

bool Presence(ChannelMutex& m, const char* name, const char* global) {
    return m.IsSet() || m.CreatePresence(name) == 1 || Fail("CreateMutex", global);
}

bool Mutex(ChannelMutex& m, const char* name, const char* global) {
    return m.IsSet() || m.Create(name) == 1 || Fail("CreateMutex", global);
}

bool Slot(SlotChannel& s, const SlotNames& names, const char* global) {
    if (s.IsSet() || s.Create(names) == 1) return true;
    return Fail("Create", s.failed() ? s.failed() : global);
}

bool Box(Mailbox& b, const MailboxNames& names, const char* global) {
    if (b.IsSet() || b.Create(names) == 1) return true;
    return Fail("Create", b.failed() ? b.failed() : global);
}

}  // namespace

long g_MS_PID_VAL = 0;

ChannelMutex g_MUTEX_malware_sentry;
ChannelMutex g_MUTEX_ZezizavAzorovExeBlock;
ChannelMutex g_TheMSGUI_MUTEX;
ChannelSemaphore g_SEM_data_received;
ChannelMutex g_MUTEX_MS_TO_MB_FILE;
SlotChannel g_report_channel;
SlotChannel g_to_blocker_channel;
PidMap g_pid_map;
Mailbox g_gui_outgoing_mailbox;
Mailbox g_blocker_relay_mailbox;
// Room for a burst's worth of files; more waits in the cache files.
HandOffQueue<FileItem> g_watch_queue(4096, g_watch_to_main, WakeTarget::NewFilesThread);
HandOffQueue<FileItem> g_to_checksum_queue(4096, g_main_to_checksum, WakeTarget::ChecksumThread);
HandOffQueue<FileItem> g_from_checksum_queue(1024, g_checksum_to_main, WakeTarget::MainLoop);
SlotChannel g_blocker_to_main_channel;
ChannelMutex g_MUTEX_drive_watch_thread_buff_cache;
ChannelMutex g_MUTEX_drive_watch_thread_buff_cache_cpy;
ChannelMutex g_MUTEX_checksum_wait_thread_buff_cache_cpy;
ChannelMutex g_MUTEX_main_checksum_wait_thread_buff_cache_cpy;

int OpenMainInterface(const kelvara::zezizav::ZezizavConfig& cfg) {
    const bool ok =
        Presence(g_MUTEX_malware_sentry, names::kZezizavAzorovForAgent, "g_MUTEX_malware_sentry") &&
        (g_SEM_data_received.IsSet() || g_SEM_data_received.Create(names::kSentryDataReceived, 1, 1) == 1 ||
         Fail("CreateSemaphore", "g_SEM_data_received")) &&
        Mutex(g_MUTEX_MS_TO_MB_FILE, names::kSentryToBlockerCacheFile, "g_MUTEX_MS_TO_MB_FILE") &&
        Presence(g_MUTEX_ZezizavAzorovExeBlock, names::kZezizavAzorovForBlocker, "g_MUTEX_ZezizavAzorovExeBlock") &&
        Mutex(g_MUTEX_drive_watch_thread_buff_cache, "KV Zezizav Azorov Drive Watch Thread Buffer File Mutex",
              "g_MUTEX_drive_watch_thread_buff_cache") &&
        Mutex(g_MUTEX_drive_watch_thread_buff_cache_cpy,
              "KV Zezizav Azorov Drive Watch Thread Buffer File Copy Mutex",
              "g_MUTEX_drive_watch_thread_buff_cache_cpy") &&
        Mutex(g_MUTEX_checksum_wait_thread_buff_cache_cpy,
              "KV Zezizav Azorov Checksum Wait Thread Buffer File Copy Mutex",
              "g_MUTEX_checksum_wait_thread_buff_cache_cpy") &&
        Mutex(g_MUTEX_main_checksum_wait_thread_buff_cache_cpy,
              "KV Zezizav Azorov Main To Checksum Wait Thread Buffer File Copy Mutex",
              "g_MUTEX_main_checksum_wait_thread_buff_cache_cpy") &&
        Slot(g_report_channel, names::kZezizavAzorovToAgent, "g_hMS_SEM_MAIN_W") &&
        Slot(g_to_blocker_channel, names::kZezizavAzorovToBlocker, "g_hExeBlocker_SEM_W") &&
        Slot(g_blocker_to_main_channel, kBlockerToMainNames, "g_hMalwareBlockerToMain_SEM_W");
    if (!ok) return 0;

    if (!g_pid_map.IsSet()) {
        if (g_pid_map.Create(names::kZezizavAzorovPid, g_MS_PID_VAL) != 1) {
            MsLog(kSrc, "OpenMainInterface", QPX_LOG_DEBUG, "CreateFileMapping failed: g_hMemoryPIDVal! Exiting...");
            return 0;
        }
        MsLog(kSrc, "OpenMainInterface", QPX_LOG_DEBUG, "PID has been stored in shared memory!");
    }

    if (!g_MalwareBlockerWatchThreadActive) {
        const int started = StartMalwareBlockerMonitoring(cfg);
        if (started == 1) {
            MsLog(kSrc, "OpenMainInterface", QPX_LOG_DEBUG, "Could not start Malware Blocker Monitoring!");
            MsLog(kSrc, "OpenMainInterface", QPX_LOG_DEBUG,
                  "Zezizav Azorov will not quarantine blocked processes until it connects to Blocker.");
        } else if (started == 2) {
            MsLog(kSrc, "OpenMainInterface", QPX_LOG_DEBUG,
                  "Could not start Malware Blocker Monitoring! Shut down event could not be created. "
                  "Zezizav Azorov exiting...");
            return 0;
        }
        g_MalwareBlockerMonitorInitialized = true;
    }

    if (!Box(g_blocker_relay_mailbox, names::kZezizavAzorovRelayToBlocker, "g_MSCommandBlockerGUIMem_MUTEX")) return 0;
    // Desktop-facing names can be taken by any member of the desktop group;
    // one we refuse means no desktop program, never no protection.
    if (!Presence(g_TheMSGUI_MUTEX, names::kZezizavAzorovForDesktop, "g_TheMSGUI_MUTEX") ||
        !Box(g_gui_outgoing_mailbox, names::kZezizavAzorovToDesktop, "g_MSCommandGUIMem_MUTEX")) {
        MsLog(kSrc, "OpenMainInterface", QPX_LOG_ERROR, "Desktop link objects refused; running without the desktop program.");
        g_TheMSGUI_MUTEX.Close();
        g_gui_outgoing_mailbox.Close();
    }
    return 1;
}

void CloseMainInterface() {
    if (g_MalwareBlockerMonitorInitialized) {
        StopMalwareBlockerMonitoring();
        g_MalwareBlockerMonitorInitialized = false;
    }
    g_blocker_relay_mailbox.Close();
    g_gui_outgoing_mailbox.Close();
    g_TheMSGUI_MUTEX.Close();
    g_pid_map.Close();
    g_blocker_to_main_channel.Close();
    // What the hand-offs held is in the work journal for the next start.
    g_watch_queue.Clear();
    g_to_checksum_queue.Clear();
    g_from_checksum_queue.Clear();
    g_to_blocker_channel.Close();
    g_report_channel.Close();
    g_MUTEX_main_checksum_wait_thread_buff_cache_cpy.Close();
    g_MUTEX_checksum_wait_thread_buff_cache_cpy.Close();
    g_MUTEX_drive_watch_thread_buff_cache_cpy.Close();
    g_MUTEX_drive_watch_thread_buff_cache.Close();
    g_MUTEX_ZezizavAzorovExeBlock.Close();
    g_MUTEX_MS_TO_MB_FILE.Close();
    g_SEM_data_received.Close();
    g_MUTEX_malware_sentry.Close();
}

int CheckMSInstance() {
    // An exclusive lock in this machine's object folder, held for the life of
    // the process: exact, race-free, and private to the machine root.
    static plat::SingleInstanceLock instance;
    const int single = instance.held() || instance.Acquire("brandel") ? 1 : 0;
    MsLog(kSrc, "CheckMSInstance", QPX_LOG_DEBUG, "ZezizavAzorovPID: %ld", g_MS_PID_VAL);
    return single;
}
