// Keeping the node's authorized software list in step with the management
// server: the checksum comparison, the download of the server's list (raw
// pieces on the node's list topic, each acknowledged), the upload of the live
// list or of the temporary list, and the merge of the temporary list into
// the live list. Each exchange ends by telling the desktop program and the
// protection programs the checksums and the outcome.
//
// Everything runs on the agent's main thread: the server's messages through
// the dispatcher (RegisterListSyncHandlers), the raw list pieces through the
// server link's whitelistData hook (SaveZezizavAzorovAgentWhitelistFile), and
// the desktop program's list commands through its link, which calls the
// Begin... entries below.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "channels/local_channels.h"
#include "clients/dorvagent_nonservice_consumer/server/server_dispatch.h"

namespace kelvara::agent {

struct HashedFile;  // list_file_ops.h

inline constexpr const char* kLiveListName = "agent_whitelist.txt";
inline constexpr const char* kStagingListName = "agent_whitelist_new.txt";
inline constexpr const char* kAltListName = "agent_alt_whitelist.orv";
inline constexpr std::size_t kUploadChunkBytes = 1024000;

// Full paths of the three list files, in the installation directory.
struct ListPaths {
    std::string live;     // g_agent_whitelist_path
    std::string staging;  // g_agent_whitelist_path_new
    std::string alt;      // g_agent_alt_whitelist_path
    static ListPaths InDirectory(const std::string& dir);
};

// What the list exchanges need from the rest of the agent.
struct ListSyncServices {
    // A text to the desktop program (its link's SendGUIData); unset: dropped.
    std::function<void(const std::string&)> sendGuiData;
    // The activity mutexes the desktop program samples ("Global\KVASOUPM",
    // "Global\KVASODNM"), created at start-up; unset ones are left alone.
    ChannelMutex* uploadActivity = nullptr;
    ChannelMutex* downloadActivity = nullptr;
};

// The upload under way (one at a time; a second start replaces the first).
struct _CurrentStagedWhitelist {
    std::int32_t StagedWhitelistBytesRead = 0;
    std::string FullyQualifiedFilename;
    std::string Filename;
    std::string ChecksumValue;
    int WhitelistType = 0;  // 0 live list, 1 temporary list (merge)
};

// State shared by the list sync, the desktop link and the main loop.
struct ListSyncState {
    ListPaths paths;
    ListSyncServices services;
    std::string serverChecksum;  // g_ZezizavAzorovServerWLChecksum
    // Sent again by the desktop link's own thread whenever it links.
    std::mutex checksumsMutex;
    std::string guiServerWLChecksum;  // g_GUIServerWLChecksum
    std::string guiLocalWLChecksum;   // g_GUILocalWLChecksum
    // Read by the main loop and the report collection.
    std::atomic<int> whiteListObtained{0};
    std::atomic<int> whiteListReady{0};
    std::atomic<int> whitelistCorrupted{0};
    std::atomic<int> mergeWhitelistChecksumRequest{0};  // g_MergeWhitelistChecksumRequest
    std::atomic<int> guiDownWhitelistRequest{0};        // g_GUIDownWhitelistRequest
    std::atomic<int> uploadingWhitelist{0};             // g_UploadingWhitelist: a desktop upload runs
    std::atomic<int> processAgentSchedulesWaiting{0};   // schedules wait for the list
    bool downloadHolds = false;  // this download started the dispatcher's hold
    _CurrentStagedWhitelist upload;
};

ListSyncState& ListSync();
// Sets the paths and services at start-up (also resets the state: tests).
void InitListSync(ListPaths paths, ListSyncServices services);

extern std::atomic<int>& g_WhiteListObtained;
extern std::atomic<int>& g_WhiteListReady;
extern std::atomic<int>& g_agent_whitelist_corrupted;

// Main loop: the list question is settled; the protection programs may link.
bool WhiteListReady();
// Report collection, while a usable list is held: the live list differs from
// the server's (also kept in g_agent_whitelist_corrupted).
bool LiveListDiffersFromServer();

// Registers 62, 63, 69, 70 and 106 (and the handlers of list_replacement.h).
void RegisterListSyncHandlers(Dispatcher& d);

int AgentWhiteListExists();
int AgentAltWhiteListExists();

// Copies a server checksum into both server fields and tells the desktop
// program, the Zezizav Azorov and the Malware Blocker.
void RecordServerChecksum(const std::string& checksum);
// Tells the same three the live list's digest, and gives it: `installed`'s
// when the live list is that file, put in force unchanged; else read.
std::string ReportLiveDigest(const HashedFile* installed = nullptr);
// The live list was removed: an empty local checksum to the same three.
void ReportLiveListRemoved();
// True for an empty announced checksum or the checksum text of empty input.
bool ServerListEmpty();
// "LOAD_WHITE_LIST|" to the Malware Blocker, the Zezizav Azorov and the
// Device Watch that are initialized and enabled.
void SendLoadToProtectionPrograms();
void SendGuiData(const std::string& text);
void ReleaseDownloadActivity();

void CompareServerWhiteListChecksum(const ServerMessage& m);  // 106
// 1 when the live list's digest differs from the server checksum.
int CompareServerWhiteListChecksumRuntime();
void ZezizavAzorovAgentWhitelistResponseAgent(const ServerMessage& m);  // 62
void GetZezizavAzorovAgentWhitelist(const ServerMessage& m);            // 63
// One raw piece of a download.
void SaveZezizavAzorovAgentWhitelistFile(const unsigned char* data, std::size_t length);
// True when the upload start message went out (desktop "UPLOAD_WHITELIST"
// with the live list and type 0; a merge with the temporary list and type 1).
bool UploadWhitelist(const std::string& path, const std::string& name, int type);
void SendAgentWhitelist(const ServerMessage& m);       // 69
void ReceivedStagedWhitelist(const ServerMessage& m);  // 70
// 1 when the merged list was built and matched the server's checksum.
int MergeWhitelists(const std::string& checksum);

}  // namespace kelvara::agent
