/*
 * Keeps the agent's list in step with the server's: it compares checksums, downloads a new list,
 * uploads one and merges the alternate list into the live one. InitListSync has to run first,
 * since paths, callbacks and flags sit in one shared state. A download goes from message 62 to an
 * opening 63, then raw blocks appended to the staging copy, then a closing 63 that hashes and
 * installs it. An upload is announced by UploadWhitelist, starts on the server's 69, sends one
 * more chunk for each 70 and ends with another 69, which merges an alternate list.
 */
#include "clients/dorvagent_nonservice_consumer/lists/list_sync.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <vector>

#include "clients/dorvagent_nonservice_consumer/agent_log.h"
#include "clients/dorvagent_nonservice_consumer/links/component_commands.h"
#include "clients/dorvagent_nonservice_consumer/server/component_reports.h"
#include "clients/dorvagent_nonservice_consumer/lists/list_file_ops.h"
#include "clients/dorvagent_nonservice_consumer/lists/list_replacement.h"
#include "clients/dorvagent_nonservice_consumer/server/server_publish.h"
#include "clients/dorvagent_nonservice_consumer/server/server_session.h"
#include "support/Shautil.h"

namespace kelvara::agent {

namespace {

// Has to be defined before the atomic references further down, which bind to its members.
ListSyncState g_state;

// A checksum field holds at most 63 characters.
constexpr std::size_t kChecksumField = 63;

// A field without an integer value counts as 0, which the handlers below read as success in a
// status field and as the start in a download type.
int Num(const ServerMessage& m, std::size_t i) { return m.Int(i).value_or(0); }

// A longer field is cut, not refused: of 70 characters the first 63 remain. A cut checksum then
// simply fails the comparison with a computed one.
std::string ChecksumField(const ServerMessage& m, std::size_t i) {
    return std::string(m.Field(i).substr(0, kChecksumField));
}

// Each call uses up a sequence number, so call it only for a message that is really sent. Type 64
// with sequence 12 and node 7 gives 64|12|7.
std::string Head(int type) {
    return std::to_string(type) + "|" + std::to_string(Session().NextSequence()) + "|" +
           std::to_string(Session().nodeId.load());
}

void LogObtained(const char* fn) {
    AgentLog(fn, g_state.whiteListObtained ? "Whitelist file for node has already been obtained!"
                                           : "Whitelist file for node has not been obtained!");
}

// The desktop program's download request ends in failure.
void FailDesktopDownload() {
    // Downloads that the desktop program did not ask for also come through here, and for them
    // nothing is sent or released. Clearing the flag keeps the answer and the release to one for
    // each request.
    if (!g_state.guiDownWhitelistRequest) return;
    g_state.guiDownWhitelistRequest = 0;
    SendGuiData("DOWNLOAD_WHITELIST_COMPLETED|1|");
    ReleaseDownloadActivity();
}

// The flag is cleared even when no upload activity object was supplied; the services are optional
// and are tested before use.
void ReleaseUploadActivity() {
    g_state.uploadingWhitelist = 0;
    if (g_state.services.uploadActivity) g_state.services.uploadActivity->Release();
}

void TakeUploadActivity() {
    if (g_state.services.uploadActivity) g_state.services.uploadActivity->Take(kAgentToComponentWaitMs);
}

void EndDownloadHold() {
    // Ends only a hold that this code started. A hold found already open when the download began
    // belongs to someone else and stays.
    if (!g_state.downloadHolds) return;
    g_state.downloadHolds = false;
    ServerDispatcher().EndHold();
}

void RemoveStaging(const char* fn, const char* firstError) {
    if (std::remove(g_state.paths.staging.c_str()) != 0) {
        AgentLog(fn, firstError);
        AgentLog(fn, "Could not delete bad white list file.");
    }
}

// The upload's texts to the server.
void SendUploadMessage(int successFail, int startFinish) {
    // The pair of numbers tells the stage: 0 and 0 announce the upload, 0 and 1 finish it, 1 and 1
    // report failure. The server gets the plain file name, not the full path.
    const _CurrentStagedWhitelist& u = g_state.upload;
    PublishMessage(PubTopic::Control, Head(69) + "|" + std::to_string(u.WhitelistType) + "|" +
                                          std::to_string(successFail) + "|" + std::to_string(startFinish) + "|" +
                                          u.ChecksumValue + "|" + u.Filename);
}

// The text passed in ends with an open bracket; the path and the closing bracket are added here.
void SendFailedUpload(const char* fn, const char* what) {
    AgentLog(fn, std::string(what) + g_state.upload.FullyQualifiedFilename + "]", QPX_LOG_ERROR);
    SendUploadMessage(1, 1);
}

// Sends the chunk at StagedWhitelistBytesRead, or the finish when every byte
// went out.
void SendNextChunk(const char* fn) {
    // The file is opened anew for each chunk, and the byte offset in the upload record is all that
    // carries over. For a list 10 bytes longer than kUploadChunkBytes, the first call sends a full
    // chunk, the second 10 bytes, and the third finds nothing left and sends the finish.
    _CurrentStagedWhitelist& u = g_state.upload;
    const int fd = ::open(u.FullyQualifiedFilename.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return SendFailedUpload(fn, "Could not open  [");
    struct stat st{};
    const long long size = ::fstat(fd, &st) == 0 ? static_cast<long long>(st.st_size) : 0;
    const long long left = size - u.StagedWhitelistBytesRead;
    if (left <= 0) {
        ::close(fd);
        SendUploadMessage(0, 1);
        return;
    }
    std::vector<char> chunk(static_cast<std::size_t>(std::min<long long>(left, kUploadChunkBytes)));
    std::size_t got = 0;
    // A single pread may return fewer bytes than asked for, so the loop goes on until the chunk is
    // full. An error or an early end of file leaves got short, which is reported as a failure
    // below.
    while (got < chunk.size()) {
        const ssize_t n = ::pread(fd, chunk.data() + got, chunk.size() - got, u.StagedWhitelistBytesRead + got);
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    if (got != chunk.size()) return SendFailedUpload(fn, "Could not seek  [");
    // The offset moves only after a complete read, so the next message 70 continues right behind
    // this chunk.
    u.StagedWhitelistBytesRead += static_cast<std::int64_t>(got);
    PublishRaw(PubTopic::StagedWhitelist, chunk.data(), got);
    AgentLog(fn, "localBytesRead is: [" + std::to_string(got) + "]");
}

// Only bytes below 0x80 may go to the server.
bool VerifyUploadWhitelist(const std::string& path) {
    // Reads the file piece by piece and stops at the first byte out of range: 0x7F passes, 0x80
    // does not. An empty file passes; a file that cannot be opened or read does not.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    std::vector<unsigned char> piece(kUploadChunkBytes);
    bool ok = true;
    for (;;) {
        const ssize_t n = ::read(fd, piece.data(), piece.size());
        // An error and the end of the file both leave the loop, but only the error makes the
        // result false.
        if (n < 0) ok = false;
        if (n <= 0) break;
        const auto bad = std::find_if(piece.begin(), piece.begin() + n, [](unsigned char b) { return b >= 0x80; });
        if (bad != piece.begin() + n) {
            AgentLog("VerifyUploadWhitelist", "outOfRangeCharFound is: [1]");
            ok = false;
            break;
        }
    }
    ::close(fd);
    return ok;
}

}  // namespace

// These three names are aliases of the members of g_state, so a write through either name is seen
// through the other.
std::atomic<int>& g_WhiteListObtained = g_state.whiteListObtained;
std::atomic<int>& g_WhiteListReady = g_state.whiteListReady;
std::atomic<int>& g_agent_whitelist_corrupted = g_state.whitelistCorrupted;

// The three files share one directory. The staging copy is put in place by a rename, which works
// only within one file system.
ListPaths ListPaths::InDirectory(const std::string& dir) {
    return ListPaths{dir + "/" + kLiveListName, dir + "/" + kStagingListName, dir + "/" + kAltListName};
}

ListSyncState& ListSync() { return g_state; }

// Call this before any handler runs and while no download hold is open: it forgets the hold
// without ending it at the dispatcher, and EndDownloadHold would then do nothing.
void InitListSync(ListPaths paths, ListSyncServices services) {
    g_state.paths = std::move(paths);
    g_state.services = std::move(services);
    g_state.serverChecksum.clear();
    {
        // The desktop program's two checksum texts are changed under this mutex here and in
        // SetGuiChecksum; the server checksum above is not covered by it.
        std::lock_guard<std::mutex> lock(g_state.checksumsMutex);
        g_state.guiServerWLChecksum.clear();
        g_state.guiLocalWLChecksum.clear();
    }
    g_state.whiteListObtained = 0;
    g_state.whiteListReady = 0;
    g_state.whitelistCorrupted = 0;
    g_state.mergeWhitelistChecksumRequest = 0;
    g_state.guiDownWhitelistRequest = 0;
    g_state.uploadingWhitelist = 0;
    g_state.downloadHolds = false;
    g_state.upload = {};
}

int AgentWhiteListExists() { return FileExists(g_state.paths.live) ? 1 : 0; }
int AgentAltWhiteListExists() { return FileExists(g_state.paths.alt) ? 1 : 0; }

void SendGuiData(const std::string& text) {
    if (g_state.services.sendGuiData) g_state.services.sendGuiData(text);
}

void ReleaseDownloadActivity() {
    if (g_state.services.downloadActivity) g_state.services.downloadActivity->Release();
}

// Checksum texts go to the desktop program, the Zezizav Azorov and the
// Malware Blocker, never to the Device Watch.
static void SendChecksumText(const std::string& text) {
    SendGuiData(text);
    for (Component c : {Component::ZezizavAzorov, Component::MalwareBlocker}) {
        ComponentLinkState& s = LinkState(c);
        // Programs that are not linked are passed over. A failed send clears both flags, so later
        // messages skip that program too.
        if (!s.initialized || !s.enabled) continue;
        SendComponentCommand(c, text);
        if (s.fail) s.initialized = s.enabled = 0;
    }
}

// The member pointer selects which of the two texts to set, so both go through one lock. The lock
// ends with the assignment and is not held while commands are sent.
static void SetGuiChecksum(std::string ListSyncState::*field, const std::string& value) {
    std::lock_guard<std::mutex> lock(g_state.checksumsMutex);
    g_state.*field = value;
}

// Sets the value used for comparisons and the copy for the desktop program together, then tells
// the programs. Assigning serverChecksum directly would leave the other two behind.
void RecordServerChecksum(const std::string& checksum) {
    g_state.serverChecksum = checksum;
    SetGuiChecksum(&ListSyncState::guiServerWLChecksum, checksum);
    SendChecksumText("WHITELIST_SERVER_CHECKSUM|" + checksum + "|");
}

// After an installation the caller passes the file it hashed, and the digest is reused if the live
// name still means that file. Without it the live list is read in full.
std::string ReportLiveDigest(const HashedFile* installed) {
    const std::string& live = g_state.paths.live;
    const std::string digest = installed ? ChecksumNow(*installed, live) : FileChecksumText(live.c_str());
    SetGuiChecksum(&ListSyncState::guiLocalWLChecksum, digest);
    SendChecksumText("WHITELIST_LOCAL_CHECKSUM|" + digest + "|");
    return digest;
}

void ReportLiveListRemoved() {
    SetGuiChecksum(&ListSyncState::guiLocalWLChecksum, "");
    SendChecksumText("WHITELIST_LOCAL_CHECKSUM||");
}

// Two cases count as empty: no checksum recorded, as after InitListSync, and the recorded checksum
// of a list without content.
bool ServerListEmpty() { return g_state.serverChecksum.empty() || g_state.serverChecksum == kEmptyChecksumText; }

// Sends the load command alone and takes no mutexes, so it suits the cases where no open live list
// is being replaced.
void SendLoadToProtectionPrograms() {
    for (Component c : {Component::MalwareBlocker, Component::ZezizavAzorov, Component::DeviceWatch}) {
        ComponentLinkState& s = LinkState(c);
        if (!s.initialized || !s.enabled) continue;
        SendComponentCommand(c, "LOAD_WHITE_LIST|");
        if (s.fail) s.initialized = s.enabled = 0;
    }
}

// Both checksums are recorded and reported before they are compared, so the desktop program sees
// them whatever the outcome.
void CompareServerWhiteListChecksum(const ServerMessage& m) {
    constexpr const char* fn = "CompareServerWhiteListChecksum";
    RecordServerChecksum(ChecksumField(m, 3));
    const std::string actual = ReportLiveDigest();
    AgentLog(fn, "ActualSha1 = [" + actual + "]");
    AgentLog(fn, "ServerSha1 = [" + g_state.serverChecksum + "]");
    // A pending merge request turns this answer into the start of the merge. It returns before the
    // obtained and ready flags, which therefore keep their values.
    if (g_state.mergeWhitelistChecksumRequest) {
        g_state.mergeWhitelistChecksumRequest = 0;
        bool started = false;
        // The alternate list is uploaded only when the live list equals the server's. The merge
        // result is later checked against live plus alternate, so both sides have to start from
        // the same base.
        if (actual == g_state.serverChecksum) started = UploadWhitelist(g_state.paths.alt, kAltListName, 1);
        else AgentLog(fn, "Checksums for white list files DO NOT match!");
        AgentLog(fn, "Start whitelist merge completed.");
        if (started) {
            TakeUploadActivity();
            SendGuiData("MERGE_WHITELIST_STARTED|0|");
        } else {
            SendGuiData("MERGE_WHITELIST_STARTED|1|");
            ReleaseUploadActivity();
        }
        return;
    }
    if (actual != g_state.serverChecksum) {
        AgentLog(fn, "Checksums for white list files DO NOT match!");
        if (ServerListEmpty()) {
            // With an empty server list and no live file there is no list to mark as obtained, so
            // both flags stay as they were.
            if (!AgentWhiteListExists()) return;
            AgentLog(fn, "Server whitelist does not exist.  Remove whitelist file.");
        }
    } else {
        AgentLog(fn, "Checksums for white list files match!");
        SendLoadToProtectionPrograms();
    }
    // Also reached after a mismatch. LiveListDiffersFromServer reports nothing until the obtained
    // flag is set, so setting it here lets the later check find the difference.
    g_state.whiteListObtained = 1;
    g_state.whiteListReady = 1;
}

// The live list's digest, hashed again only when the file changed.
static std::string LiveDigest() {
    // The starting size of -1 matches no real file, so the first call always hashes. Device and
    // inode are part of the key because a rename can put another file with the same size under the
    // live name.
    static struct {
        dev_t dev = 0;
        ino_t ino = 0;
        off_t size = -1;
        timespec mtime{};
        std::string digest;
    } cache;
    struct stat st{};
    if (::stat(g_state.paths.live.c_str(), &st) != 0) return FileChecksumText(g_state.paths.live.c_str());
    if (st.st_dev != cache.dev || st.st_ino != cache.ino || st.st_size != cache.size ||
        st.st_mtim.tv_sec != cache.mtime.tv_sec || st.st_mtim.tv_nsec != cache.mtime.tv_nsec) {
        // The file's data were read by stat before the hashing. If the file changes meanwhile, the
        // cache keeps the older data and the next call hashes again.
        cache.digest = FileChecksumText(g_state.paths.live.c_str());
        cache.dev = st.st_dev;
        cache.ino = st.st_ino;
        cache.size = st.st_size;
        cache.mtime = st.st_mtim;
    }
    return cache.digest;
}

// Returns 0 for equal and 1 for different. Unlike CompareServerWhiteListChecksum it sends nothing,
// so it can be called repeatedly without messages to the programs.
int CompareServerWhiteListChecksumRuntime() {
    constexpr const char* fn = "CompareServerWhiteListChecksumRuntime";
    if (LiveDigest() == g_state.serverChecksum) {
        AgentLog(fn, "Checksums for white list files match!");
        return 0;
    }
    AgentLog(fn, "Checksums for white list files DO NOT match!");
    if (g_state.serverChecksum == kEmptyChecksumText)
        AgentLog(fn, "Server whitelist is empty.  Request a new white list file.");
    return 1;
}

bool WhiteListReady() { return g_state.whiteListReady != 0; }

bool LiveListDiffersFromServer() {
    // Before a list has been obtained there is nothing to compare, and the corrupted flag is left
    // alone.
    if (!g_state.whiteListObtained) return false;
    g_state.whitelistCorrupted = CompareServerWhiteListChecksumRuntime();
    return g_state.whitelistCorrupted != 0;
}

// Answers message 62. On a refusal the agent settles for the list it has; otherwise it asks for
// the transfer with message 63 and holds the dispatcher until the closing 63 has been handled.
void ZezizavAzorovAgentWhitelistResponseAgent(const ServerMessage& m) {
    constexpr const char* fn = "ZezizavAzorovAgentWhitelistResponseAgent";
    if (Num(m, 3) != 0) {
        AgentLog(fn, "Whitelist file for node on server is corrupted!");
        if (g_state.guiDownWhitelistRequest) {
            g_state.guiDownWhitelistRequest = 0;
            // The download never began, so the desktop program gets a failed start here and not a
            // failed completion.
            SendGuiData("DOWNLOAD_WHITELIST_STARTED|1|");
            ReleaseDownloadActivity();
        }
        LogObtained(fn);
        if (AgentWhiteListExists()) {
            AgentLog(fn, "Use existing white list for node!");
            SendLoadToProtectionPrograms();
            g_state.whiteListObtained = 1;
        } else {
            AgentLog(fn, "No white list can be obtained for node. All New executable info will be sent!");
        }
        g_state.whiteListReady = 1;
        g_state.whitelistCorrupted = 0;
        return;
    }
    // The request flag stays set on this path, because the completion still has to be reported at
    // the end of the transfer.
    if (g_state.guiDownWhitelistRequest) SendGuiData("DOWNLOAD_WHITELIST_STARTED|0|");
    PublishMessage(PubTopic::Control, Head(63) + "|0|0");
    Dispatcher& d = ServerDispatcher();
    // A hold that is already open is used as it is. downloadHolds is set only for one started
    // here, so EndDownloadHold ends no other.
    if (!d.Holding()) {
        d.StartHold();
        g_state.downloadHolds = true;
    }
}

// Message 63 comes twice in a download. Type 0 opens the transfer and empties the staging copy;
// another type closes it, and the staging copy is then hashed, compared and installed.
void GetZezizavAzorovAgentWhitelist(const ServerMessage& m) {
    constexpr const char* fn = "GetZezizavAzorovAgentWhitelist";
    const int response = Num(m, 3);
    const int downloadType = Num(m, 4);
    AgentLog(fn, "MessageType = [" + std::to_string(Num(m, 0)) + "] InternalSeqNbr = [" + std::to_string(Num(m, 1)) +
                     "] NodeId = [" + std::to_string(Num(m, 2)) + "] ResponseType = [" + std::to_string(response) +
                     "] DownloadType = [" + std::to_string(downloadType) + "] Checksum = [" +
                     ChecksumField(m, 5) + "]");
    const std::string& staging = g_state.paths.staging;
    if (response != 0) {
        AgentLog(fn, "Whitelist file for node on server is corrupted!");
        FailDesktopDownload();
        // With type 0 the staging copy has not been touched for this transfer, so it is removed
        // only when a closing message reports the failure.
        if (downloadType != 0) std::remove(staging.c_str());
        LogObtained(fn);
        if (AgentWhiteListExists()) {
            AgentLog(fn, "Use existing white list for node!");
            g_state.whiteListObtained = 1;
        } else {
            AgentLog(fn, "No white list can be obtained for node. All New executable info will be sent!");
        }
    } else if (downloadType == 0) {
        // Recorded at the start, so the closing message may leave the checksum out.
        RecordServerChecksum(ChecksumField(m, 5));
        if (staging.empty()) {
            AgentLog(fn, "File name does not exist!", QPX_LOG_ERROR);
            AgentLog(fn, "Processing ERROR detected!", QPX_LOG_ERROR);
        } else if (!CreateEmptyFile(staging)) {
            AgentLog(fn, staging + " can't be opened for writing.", QPX_LOG_ERROR);
        }
        return;  // the transfer is open: the hold stays
    } else {
        // Fields count from 0, so a checksum in field 5 needs at least six fields. With five, the
        // checksum from the opening message stays in force.
        if (m.count() > 5) RecordServerChecksum(ChecksumField(m, 5));
        AgentLog(fn, "Getting checksum for:");
        AgentLog(fn, staging);
        const HashedFile staged = FlushAndHash(staging);
        const std::string& actual = staged.checksum;
        AgentLog(fn, "ActualSha1 = [" + actual + "]");
        AgentLog(fn, "g_ZezizavAzorovServerWLChecksum = [" + g_state.serverChecksum + "]");
        // A mismatch leaves the live list alone: the staging copy is deleted and the obtained flag
        // keeps its value.
        if (actual != g_state.serverChecksum) {
            AgentLog(fn, "Checksums for white list files DO NOT match!");
            FailDesktopDownload();
            RemoveStaging(fn, "The white list cannot be updated.  This is an error.");
            LogObtained(fn);
        } else {
            AgentLog(fn, "Checksums for white list files match!");
            // Programs may have an existing live list open, so it is replaced through the
            // handshake. Both calls also answer the desktop program's request.
            if (AgentWhiteListExists()) RunListReplacement(ReplacementForm::Download, staged);
            else InstallDownloadWithoutLiveList(staged);
            g_state.whiteListObtained = 1;
        }
    }
    // Reached by each outcome except the opening of a transfer. The hold ends last, after the
    // flags are set.
    g_state.whiteListReady = 1;
    g_state.whitelistCorrupted = 0;
    EndDownloadHold();
}

// Blocks are appended in the order they arrive, so the opening message 63 must have emptied the
// staging copy first. Bytes left from an earlier transfer would make the final digest wrong.
void SaveZezizavAzorovAgentWhitelistFile(const unsigned char* data, std::size_t length) {
    constexpr const char* fn = "SaveZezizavAzorovAgentWhitelistFile";
    AgentLog(fn, "inDataSize is: [" + std::to_string(length) + "]");
    const std::string& staging = g_state.paths.staging;
    if (staging.empty()) {
        AgentLog(fn, "File name does not exist!", QPX_LOG_ERROR);
        AgentLog(fn, "Processing ERROR detected!", QPX_LOG_ERROR);
    } else if (!AppendToFile(staging, data, length)) {
        AgentLog(fn, staging + " can't be opened for writing.", QPX_LOG_ERROR);
    } else {
        AgentLog(fn, "localNumItemsWritten is: [1]");
    }
    // Acknowledged whatever happened: the digest at the end judges the whole.
    PublishMessage(PubTopic::Control, Head(64));
}

// Checks and announces the upload but sends none of the list; the bytes start when the server
// answers with message 69. False means that nothing was announced.
bool UploadWhitelist(const std::string& path, const std::string& name, int type) {
    constexpr const char* fn = "UploadWhitelist";
    if (::access(path.c_str(), R_OK) != 0 || !FileExists(path)) {
        AgentLog(fn, "Could not open  [" + path + "]", QPX_LOG_ERROR);
        return false;
    }
    if (!VerifyUploadWhitelist(path)) return false;
    AgentLog(fn, "Getting checksum for:");
    AgentLog(fn, path);
    const std::string actual = FileChecksumText(path.c_str());
    AgentLog(fn, "ActualSha1 = [" + actual + "]");
    // Zeros stand for a file that could not be read, so there is no checksum to announce.
    if (actual == kZeroChecksumText) return false;
    // Starts a new record with offset 0. Only one upload can be under way, because this overwrites
    // the record that SendNextChunk works from.
    g_state.upload = _CurrentStagedWhitelist{0, path, name, actual, type};
    if (::access(path.c_str(), R_OK) != 0) {
        AgentLog("StagedWhitelistSend", "Could not open  [" + path + "]", QPX_LOG_ERROR);
        return false;
    }
    SendUploadMessage(0, 0);
    return true;
}

// The server's message 69 is read in two steps: a nonzero startFinish ends the upload, and
// otherwise successFail tells whether the first chunk may go.
void SendAgentWhitelist(const ServerMessage& m) {
    constexpr const char* fn = "SendAgentWhitelist";
    const int type = Num(m, 3);
    const int successFail = Num(m, 4);
    const int startFinish = Num(m, 5);
    const std::string checksum = ChecksumField(m, 6);
    AgentLog(fn, "ActivityId = [" + std::to_string(Num(m, 0)) + "] InternalSeqNum = [" + std::to_string(Num(m, 1)) +
                     "] NodeId = [" + std::to_string(Num(m, 2)) + "] WhitelistType = [" + std::to_string(type) +
                     "] SuccessFail = [" + std::to_string(successFail) + "] StartFinish = [" +
                     std::to_string(startFinish) + "] StagedWhitelistChecksum = [" + checksum +
                     "] StagedWhitelistFilename = [" + std::string(m.Field(7)) + "]");
    if (startFinish != 0) {
        if (successFail != 0) {
            SendGuiData(type != 0 ? "UPLOAD_WHITELIST_ALT_COMPLETED|1|" : "UPLOAD_WHITELIST_COMPLETED|1|");
        } else if (type != 0) {
            // The server has merged its copy, and the checksum is that of its merged list. The
            // same merge is done locally and has to give the same checksum.
            const int merged = MergeWhitelists(checksum);
            SendGuiData(merged ? "UPLOAD_WHITELIST_ALT_COMPLETED|0|" : "UPLOAD_WHITELIST_ALT_COMPLETED|1|");
        } else {
            // A full upload makes the local list the server's list, so the returned checksum
            // becomes the one to compare with.
            RecordServerChecksum(checksum);
            SendGuiData("UPLOAD_WHITELIST_COMPLETED|0|");
        }
        // Released after the merge, so the upload activity covers the local replacement as well.
        ReleaseUploadActivity();
        return;
    }
    if (successFail != 0) {
        SendGuiData(type != 0 ? "UPLOAD_WHITELIST_ALT_STARTED|1|" : "UPLOAD_WHITELIST_STARTED|1|");
        ReleaseUploadActivity();
        return;
    }
    // The first chunk starts from offset 0 even if the server answers the same announcement twice.
    g_state.upload.StagedWhitelistBytesRead = 0;
    SendNextChunk(fn);
}

void ReceivedStagedWhitelist(const ServerMessage&) { SendNextChunk("ReceivedStagedWhitelist"); }

// Builds the merged list in the staging copy, compares it with the server's checksum and puts it
// in force. A return of 0 leaves the live and the alternate list as they were, so the merge can be
// asked for again.
int MergeWhitelists(const std::string& checksum) {
    constexpr const char* fn = "MergeWhitelists";
    const ListPaths& p = g_state.paths;
    const auto copy = [&](const std::string& from, bool append) {
        const CopyResult r = CopyFileBytes(from, p.staging, append);
        if (r == CopyResult::CannotRead) AgentLog(fn, "Cannot open whitelist for reading. " + from);
        if (r == CopyResult::CannotWrite) AgentLog(fn, "Cannot open whitelist for writing. " + p.staging);
        if (r == CopyResult::ShortWrite) AgentLog(fn, "Cannot write whitelist. " + p.staging);
        return r == CopyResult::Done;
    };
    // The live list comes first and the alternate is appended; the other order would give another
    // checksum. A live list of 300 bytes and an alternate of 40 make 340 bytes. If the first copy
    // fails, the second is not tried.
    if (!copy(p.live, false) || !copy(p.alt, true)) return 0;
    AgentLog(fn, "Getting checksum for:");
    AgentLog(fn, p.staging);
    const HashedFile staged = FlushAndHash(p.staging);
    const std::string& actual = staged.checksum;
    if (actual == kZeroChecksumText) {
        AgentLog(fn, "Unable to compute checksum for merged whitelist file!");
        return 0;
    }
    if (actual != checksum) {
        RemoveStaging(fn, "The white list cannot be updated.  This is an error.");
        AgentLog(fn, "Merged whitelist file is corrupted!");
        return 0;
    }
    AgentLog(fn, "Checksums for white list files match!");
    // The checksum is passed on because the server's new value has not been recorded yet;
    // PutMergedListInPlace does that.
    if (AgentWhiteListExists()) RunListReplacement(ReplacementForm::Merge, staged, checksum);
    else AgentLog(fn, "Base whitelist is empty.  ERROR!");
    return 1;
}

void RegisterListSyncHandlers(Dispatcher& d) {
    d.Register(62, ZezizavAzorovAgentWhitelistResponseAgent);
    d.Register(63, GetZezizavAzorovAgentWhitelist);
    d.Register(69, SendAgentWhitelist);
    d.Register(70, ReceivedStagedWhitelist);
    d.Register(106, CompareServerWhiteListChecksum);
    RegisterListReplacementHandlers(d);
}

}  // namespace kelvara::agent
