// The list sync's share of the agent's main loop and desktop commands: the
// calls the main loop, the desktop link and the report collection make into
// the authorized software list sync with the server and the list
// replacement. This file holds their state and the bodies the agent runs
// until list sync lands; list sync replaces the bodies in list_sync_hooks.cpp
// and keeps these names.
#pragma once

#include <atomic>
#include <mutex>
#include <string>

namespace kelvara::agent {

// State shared by list sync, the desktop link and the main loop.
struct ListSyncState {
    std::atomic<int> whiteListReady{0};                // the live list is in step with the server
    std::atomic<int> mergeWhitelistChecksumRequest{0}; // a desktop merge waits for the server's checksum
    std::atomic<int> guiDownWhitelistRequest{0};       // a desktop download waits for the server's list
    std::atomic<int> uploadingWhitelist{0};            // a desktop upload runs
    std::atomic<int> processAgentSchedulesWaiting{0};  // schedules wait for the list
    std::mutex checksumsMutex;
    std::string guiServerWLChecksum;  // g_GUIServerWLChecksum
    std::string guiLocalWLChecksum;   // g_GUILocalWLChecksum
};
ListSyncState& ListSync();

// Main loop: the list is ready for the protection programs' first link.
bool WhiteListReady();
// Report collection: the live list differs from the server's.
bool LiveListDiffersFromServer();
// Desktop "UPLOAD_WHITELIST": starts the upload of the list file; false when
// it could not be started.
bool UploadWhitelist(const std::string& listPath, const std::string& listName, int alternate);
// Desktop "CREATE_WHITELIST": puts the staging copy in force. `result` is the
// creation's result on entry and the replacement's on return.
void ReplaceWhitelist(int& result);

}  // namespace kelvara::agent
