// The Zezizav Azorov's own kernel objects: its presence for the agent, the
// Malware Blocker and the desktop program, its report slot to the agent, its
// slot and relay mailbox to the Blocker, its mailbox to the desktop program,
// the process-id map, and the hand-off queues between its threads.
#pragma once

#include "channels/local_channels.h"
#include "clients/dorvzezizavazorov_consumer/hand_off_queue.h"
#include "clients/dorvzezizavazorov_consumer/zezizav_config.h"

// Process id published in the process-id map.
extern long g_MS_PID_VAL;

// Presence mutexes, created owned and held until CloseMainInterface.
extern kelvara::ChannelMutex g_MUTEX_malware_sentry;        // "Global\KVMSM", for the agent
extern kelvara::ChannelMutex g_MUTEX_ZezizavAzorovExeBlock; // "Global\KVMSMMB", for the Blocker
extern kelvara::ChannelMutex g_TheMSGUI_MUTEX;              // "Global\KVASGMSMS", for the desktop program

extern kelvara::ChannelSemaphore g_SEM_data_received;       // "Global\KVMSDR" (1 of 1)
extern kelvara::ChannelMutex g_MUTEX_MS_TO_MB_FILE;         // "Global\KV_MS_TO_MB_CACHE_FILE_MUTEX"

// Report records to the agent ("Global\KVMWS", "Global\KVMRS", "Global\MSSMM").
extern kelvara::SlotChannel g_report_channel;
// Records to the Malware Blocker ("Global\MSWWS", "Global\MSWRS", "Global\MSSMBM").
extern kelvara::SlotChannel g_to_blocker_channel;
// Process-id handshake with the agent ("Global\MSPIDWS", "Global\MSPIDRS", "Global\MSPIDM").
extern kelvara::PidMap g_pid_map;
// Messages to the desktop program ("Global\KVAGUIMMMS", "Global\AGUIMMS").
extern kelvara::Mailbox g_gui_outgoing_mailbox;
// Relay to the Malware Blocker ("Global\KVAGUIMMMSMB", "Global\AGUIMMSMB").
extern kelvara::Mailbox g_blocker_relay_mailbox;

// Hand-offs between the sentry's own threads.
extern HandOffQueue<FileItem> g_watch_queue;          // directory watch -> new-files thread (seen files)
extern HandOffQueue<FileItem> g_to_checksum_queue;    // new-files thread -> checksum wait thread (hashed files)
extern HandOffQueue<FileItem> g_from_checksum_queue;  // checksum wait thread -> main (stable files)
extern kelvara::SlotChannel g_blocker_to_main_channel;   // Blocker watch thread -> main
// In-process guards of the thread overflow files.
extern kelvara::ChannelMutex g_MUTEX_drive_watch_thread_buff_cache;
extern kelvara::ChannelMutex g_MUTEX_drive_watch_thread_buff_cache_cpy;
extern kelvara::ChannelMutex g_MUTEX_checksum_wait_thread_buff_cache_cpy;
extern kelvara::ChannelMutex g_MUTEX_main_checksum_wait_thread_buff_cache_cpy;

// 1 when every object exists (and the Blocker link, if the Blocker runs, is
// started), else 0 after logging which object failed.
int OpenMainInterface(const kelvara::zezizav::ZezizavConfig& cfg);
// Stops the Blocker link when it was started, gives back and closes every
// object above.
void CloseMainInterface();

// 1 when this is the only running Zezizav Azorov of this machine, else 0.
int CheckMSInstance();
