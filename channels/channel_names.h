// Names of every machine-wide object through which the agent (A), the
// Zezizav Azorov (K), the Malware Blocker (B), the Device Watch (W) and the
// desktop program (D) talk. The writer of a channel creates it; readers open
// what their peers created. Each comment says "creator -> opener".
#pragma once

#include "platform/kernel_objects.h"

namespace kelvara {

// A slot channel: writer semaphore (1 of 1), reader semaphore (0 of 1) and a
// 500,000-byte memory.
struct SlotNames {
    const char* writer;
    const char* reader;
    const char* memory;
};

// A mailbox: a mutex (not owned) and a 500,000-byte memory.
struct MailboxNames {
    const char* mutex;
    const char* memory;
};

// A process-id handshake: writer semaphore (1 of 1), reader semaphore (0 of 1)
// and the 256-byte process-id map.
struct PidMapNames {
    const char* writer;
    const char* reader;
    const char* map;
};

namespace names {

// Presence mutexes, created owned and held while the creator runs.
inline constexpr const char* kZezizavAzorovForAgent = "Global\\KVMSM";        // K -> A
inline constexpr const char* kMalwareBlockerForAgent = "Global\\KVMBMN";      // B -> A
inline constexpr const char* kDeviceWatchForAgent = "Global\\KVMSDWM";        // W -> A
inline constexpr const char* kAgentForZezizavAzorov = "Global\\KVASMMS";      // A -> K
inline constexpr const char* kAgentForMalwareBlocker = "Global\\KVASMFB";     // A -> B
inline constexpr const char* kAgentForDeviceWatch = "Global\\KVMSDMN";        // A -> W
inline constexpr const char* kZezizavAzorovForBlocker = "Global\\KVMSMMB";    // K -> B
inline constexpr const char* kMalwareBlockerForSentry = "Global\\KVMBMMS";    // B -> K
inline constexpr const char* kAgentForDesktop = "Global\\KVASGMS";            // A -> D
inline constexpr const char* kDesktopForAgent = "Global\\KelvaraSM";          // D -> A
inline constexpr const char* kZezizavAzorovForDesktop = "Global\\KVASGMSMS";  // K -> D
inline constexpr const char* kDesktopForZezizavAzorov = "Global\\KelvaraSMMS";// D -> K
inline constexpr const char* kMalwareBlockerForDesktop = "Global\\KVASGMSMB"; // B -> D
inline constexpr const char* kDesktopForMalwareBlocker = "Global\\KelvaraSMMB";// D -> B

// Handshake mutexes: agent busy (created owned while the hold-all flag is set).
inline constexpr const char* kAgentBusyZezizavAzorov = "Global\\KVMSAM";    // A -> K
inline constexpr const char* kAgentBusyMalwareBlocker = "Global\\KVMBAM";   // A -> B
inline constexpr const char* kAgentBusyDeviceWatch = "Global\\KVMSDWAM";    // A -> W
// Handshake mutexes: the agent is replacing the list file.
inline constexpr const char* kListCopyZezizavAzorov = "Global\\KVMSWLC";    // A -> K
inline constexpr const char* kListCopyMalwareBlocker = "Global\\KVMSBWLC";  // A -> B
inline constexpr const char* kListCopyDeviceWatch = "Global\\KVMSDWWLC";    // A -> W
// Handshake mutexes: the program has closed its list index.
inline constexpr const char* kListClosedZezizavAzorov = "Global\\KVWLCMMS";       // A -> K
inline constexpr const char* kListClosedMalwareBlocker = "Global\\KVWLCMMBlocker";// A -> B
inline constexpr const char* kListClosedDeviceWatch = "Global\\KVWLCMMSD";        // A -> W
// Handshake mutexes: overflow cache files between K and B.
inline constexpr const char* kSentryToBlockerCacheFile = "Global\\KV_MS_TO_MB_CACHE_FILE_MUTEX";  // K -> B
inline constexpr const char* kBlockerToSentryCacheFile = "Global\\KV_MB_TO_MS_CACHE_FILE_MUTEX";  // B -> K
// Handshake mutexes: the agent's activities.
inline constexpr const char* kAgentRuns = "Global\\KVASOMS";             // A, owned for life
inline constexpr const char* kAgentCreatingList = "Global\\KVASOAM";     // A -> D
inline constexpr const char* kAgentUploadingList = "Global\\KVASOUPM";   // A -> D
inline constexpr const char* kAgentDownloadingList = "Global\\KVASODNM"; // A -> D
// Handshake mutexes: service control file and quarantine folder.
inline constexpr const char* kControlFileLock = "Global\\KVCTLM";          // A -> K
inline constexpr const char* kQuarantineFolderLock = "Global\\KelvaraQSMMS";// D -> K
// Semaphore used only inside the Zezizav Azorov.
inline constexpr const char* kSentryDataReceived = "Global\\KVMSDR";

// Command channels, agent to each protection program.
inline constexpr SlotNames kAgentToZezizavAzorov{"Global\\AMSWS", "Global\\AMSRS", "Global\\AMSM"};
inline constexpr SlotNames kAgentToMalwareBlocker{"Global\\ATMBWS", "Global\\ATMBRS", "Global\\ATMBMN"};
inline constexpr SlotNames kAgentToDeviceWatch{"Global\\ATMSDWS", "Global\\ATMSDRS", "Global\\ATMSDM"};
// Report channels, each protection program to the agent.
inline constexpr SlotNames kZezizavAzorovToAgent{"Global\\KVMWS", "Global\\KVMRS", "Global\\MSSMM"};
inline constexpr SlotNames kMalwareBlockerToAgent{"Global\\MBTAWS", "Global\\MBTARS", "Global\\MBTAMN"};
inline constexpr SlotNames kDeviceWatchToAgent{"Global\\KVDMWS", "Global\\KVDMRS", "Global\\MSDWSMM"};
// Records between the Zezizav Azorov and the Malware Blocker.
inline constexpr SlotNames kZezizavAzorovToBlocker{"Global\\MSWWS", "Global\\MSWRS", "Global\\MSSMBM"};
inline constexpr SlotNames kMalwareBlockerToSentry{"Global\\MBWWS", "Global\\MBWRS", "Global\\MBSMSM"};

// Process-id handshakes, created by each protection program, opened by the agent.
inline constexpr PidMapNames kZezizavAzorovPid{"Global\\MSPIDWS", "Global\\MSPIDRS", "Global\\MSPIDM"};
inline constexpr PidMapNames kMalwareBlockerPid{"Global\\MSBPIDWS", "Global\\MSBPIDRS", "Global\\MSBPIDM"};
inline constexpr PidMapNames kDeviceWatchPid{"Global\\MSDWPIDWS", "Global\\MSDWPIDRS", "Global\\MSDWPIDM"};

// Mailboxes.
inline constexpr MailboxNames kZezizavAzorovRelayToBlocker{"Global\\KVAGUIMMMSMB", "Global\\AGUIMMSMB"}; // K -> B
inline constexpr MailboxNames kAgentToDesktop{"Global\\KVAGUIMM", "Global\\AGUIM"};                 // A -> D
inline constexpr MailboxNames kDesktopToAgent{"Global\\KelvaraMM", "Global\\GUISMM"};               // D -> A
inline constexpr MailboxNames kZezizavAzorovToDesktop{"Global\\KVAGUIMMMS", "Global\\AGUIMMS"};     // K -> D
inline constexpr MailboxNames kDesktopToZezizavAzorov{"Global\\KelvaraMMMS", "Global\\GUISMMMS"};   // D -> K
inline constexpr MailboxNames kMalwareBlockerToDesktop{"Global\\KVAGUIMMMB", "Global\\AGUIMMB"};    // B -> D
inline constexpr MailboxNames kDesktopToMalwareBlocker{"Global\\KelvaraMMMB", "Global\\GUISMMMB"};  // D -> B

// The agent's wake semaphores (private to the agent, no "Global\").
inline constexpr const char* kWakeZezizavAzorov = "Main Thread Reader Semaphore";
inline constexpr const char* kWakeMalwareBlocker = "Main Thread Malware Blocker Reader Semaphore";
inline constexpr const char* kWakeDeviceWatch = "Main Thread Reader Semaphore Device Watch";

}  // namespace names

// True for the objects that the desktop program creates or opens: it runs as
// the logged-on user, so they also admit the group "kelvara".
bool IsDesktopObject(const char* name);

// The attributes every creator passes: desktop objects admit the interactive
// user; every other object is root only.
const plat::SECURITY_ATTRIBUTES* ChannelSecurity(const char* name);

}  // namespace kelvara
