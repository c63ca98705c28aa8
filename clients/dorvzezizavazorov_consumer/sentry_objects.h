// The sentry's own kernel objects, created by MainInterface::Open
// (zezizav_objects.h) and kept for the run.
#pragma once

#include "channels/local_channels.h"

namespace kelvara::zezizav {

struct SentryObjects {
    long pid = 0;  // published in the process-id map
    // Presence mutexes, created owned and held until MainInterface::Close.
    ChannelMutex agentPresence;       // "Global\KVMSM", for the agent
    ChannelMutex blockerPresence;     // "Global\KVMSMMB", for the Blocker
    ChannelMutex desktopPresence;     // "Global\KVASGMSMS", for the desktop program
    ChannelSemaphore dataReceived;    // "Global\KVMSDR" (1 of 1)
    ChannelMutex toBlockerCacheFile;  // "Global\KV_MS_TO_MB_CACHE_FILE_MUTEX"
    // Report records to the agent ("Global\KVMWS", "Global\KVMRS", "Global\MSSMM").
    SlotChannel reports;
    // Records to the Malware Blocker ("Global\MSWWS", "Global\MSWRS", "Global\MSSMBM").
    SlotChannel toBlocker;
    // Process-id handshake with the agent ("Global\MSPIDWS", "Global\MSPIDRS", "Global\MSPIDM").
    PidMap pidMap;
    // Messages to the desktop program ("Global\KVAGUIMMMS", "Global\AGUIMMS").
    Mailbox toDesktop;
    // Relay to the Malware Blocker ("Global\KVAGUIMMMSMB", "Global\AGUIMMSMB").
    Mailbox relayToBlocker;
    SlotChannel blockerToMain;  // Blocker watch thread -> main
    // In-process guards of the thread overflow files.
    ChannelMutex watchCache;
    ChannelMutex watchCacheCopy;
    ChannelMutex checksumCacheCopy;
    ChannelMutex mainToChecksumCacheCopy;
};

}  // namespace kelvara::zezizav
