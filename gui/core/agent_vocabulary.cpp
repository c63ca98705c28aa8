// The conversation with the agent: the list commands the desktop program
// sends and the notices it takes from the agent's mailbox.
#include <cstdlib>

#include "gui/core/kelvara_comm.h"
#include "lists/list_files.h"

namespace kelvara::gui {

namespace {

// A value piece; a piece that is no number counts as 0.
long Value(std::string_view piece) { return std::strtol(std::string(piece).c_str(), nullptr, 10); }

// logLine must be set when hasValue is true, since it is joined with the value; otherwise it is
// not read and may be null.
struct AgentNotice {
    const char* word;
    bool hasValue;
    const char* logLine;  // before the value
};

// A word listed here is recognised and, with hasValue, takes the next piece as its value; what it
// does is decided by the chain in ProcessAgentData, so a new notice needs both. A wrong hasValue
// shifts the reading: the value would be looked up as a keyword, or the next keyword swallowed as
// a value.
const AgentNotice kAgentNotices[] = {
    {"CREATE_WHITELIST_COMPLETED", true, "Whitelist creation completed with value: ["},
    {"CREATE_WHITELIST_STARTED", false, nullptr},
    {"UPLOAD_WHITELIST_STARTED", true, "Upload Whitelist started with value: ["},
    {"UPLOAD_WHITELIST_COMPLETED", true, "Upload Whitelist completed with value: ["},
    {"MERGE_WHITELIST_STARTED", true, "Merge Whitelist started with value: ["},
    {"UPLOAD_WHITELIST_ALT_STARTED", true, "Upload Alternate Whitelist started with value: ["},
    {"UPLOAD_WHITELIST_ALT_COMPLETED", true, "Merge Whitelist completed with value: ["},
    {"DOWNLOAD_WHITELIST_STARTED", true, "Download Whitelist started with value: ["},
    {"DOWNLOAD_WHITELIST_COMPLETED", true, "Download Whitelist completed with value: ["},
    {"ENABLE_MS_WHITELIST_COMPLETED", true, "Enable MS Whitelist completed with value: ["},
    {"DISABLE_MS_WHITELIST_COMPLETED", true, "Disable MS Whitelist completed with value: ["},
    {"ENABLE_MB_WHITELIST_COMPLETED", true, "Enable MB Whitelist completed with value: ["},
    {"DISABLE_MB_WHITELIST_COMPLETED", true, "Disable MB Whitelist completed with value: ["},
    {"WHITELIST_SERVER_CHECKSUM", true, "Whitelist server checksum value: ["},
    {"WHITELIST_LOCAL_CHECKSUM", true, "Whitelist local checksum value: ["},
};

}  // namespace

// Sets no flag itself: createWhitelistInProgress goes up when the agent answers with
// CREATE_WHITELIST_STARTED.
void KelvaraComm::CreateWhitelist() {
    const char* failed = "Create Authorized Software List failed to start.";
    SendToAgent("CREATE_WHITELIST|", "CreateWhitelist", failed, failed);
}
void KelvaraComm::UploadWhitelist() { SendToAgent("UPLOAD_WHITELIST|", "UploadWhitelist", nullptr, nullptr); }
void KelvaraComm::MergeWhitelist() { SendToAgent("MERGE_WHITELIST|", "MergeWhitelist", nullptr, nullptr); }
void KelvaraComm::DownloadWhitelist() { SendToAgent("DOWNLOAD_WHITELIST|", "DownloadWhitelist", nullptr, nullptr); }

// Walks the pieces left to right, so one text may carry several notices.
// "UPLOAD_WHITELIST_STARTED|0|" gives the keyword and "0": ok is true, uploadingWhitelist goes up
// and the success text is queued. With "5" the flag is left alone and the failure text is queued.
void KelvaraComm::ProcessAgentData(std::string_view text) {
    static constexpr const char* kFn = "ProcessAgentData";
    Log(kFn, "Raw data from Agent! " + std::string(text));
    auto pieces = lists::SplitFields(text);
    // Without this, "UPLOAD_WHITELIST_STARTED|" would leave an empty piece to be read as value 0,
    // which means success, instead of a missing value.
    if (!pieces.empty() && pieces.back().empty()) pieces.pop_back();  // after the last "|"
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        const std::string_view item = pieces[i];
        if (item.empty()) continue;
        Log(kFn, "current_item: " + std::string(item));
        const AgentNotice* notice = nullptr;
        for (const auto& n : kAgentNotices)
            if (item == n.word) notice = &n;
        // An unknown word is passed over alone; a value after it is then looked up as a word
        // itself.
        if (!notice) continue;
        std::string_view value;
        if (notice->hasValue) {
            if (i + 1 >= pieces.size()) break;  // a keyword without its value ends the text
            // Moves i past the value, so the loop does not look it up as a keyword.
            value = pieces[++i];
            Log(kFn, notice->logLine + std::string(value) + "]");
        }
        // 0 means success. The checksum notices and CREATE_WHITELIST_STARTED make no use of ok.
        const bool ok = Value(value) == 0;
        auto popup = [&](const char* success, const char* failure) {
            popups_.QueueMessagePopup(ok ? success : failure);
        };
        if (item == "CREATE_WHITELIST_COMPLETED") {
            // Cleared whatever the value, as a failed creation is over too.
            state_.createWhitelistInProgress.Set(false);
            popup("Authorized Software List creation successfully completed.",
                  "Authorized Software List creation failed.");
        } else if (item == "CREATE_WHITELIST_STARTED") {
            state_.createWhitelistInProgress.Set(true);
            popups_.QueueMessagePopup("Authorized Software List creation has started.");
        } else if (item == "UPLOAD_WHITELIST_STARTED") {
            if (ok) state_.uploadingWhitelist.Set(true);
            popup("Upload Authorized Software List successfully started.",
                  "Upload Authorized Software List failed to start.");
        } else if (item == "UPLOAD_WHITELIST_COMPLETED") {
            state_.uploadingWhitelist.Set(false);
            popup("Upload Authorized Software List successfully completed.",
                  "Upload Authorized Software List UNSUCCESSFULLY completed.");
        } else if (item == "MERGE_WHITELIST_STARTED") {
            // A merge shares the upload flag; UPLOAD_WHITELIST_ALT_COMPLETED,
            // UPLOAD_WHITELIST_COMPLETED or a failed UPLOAD_WHITELIST_ALT_STARTED lowers it.
            if (ok) state_.uploadingWhitelist.Set(true);
            popup("Merge Authorized Software List successfully started.",
                  "Merge Authorized Software List failed to start.");
        } else if (item == "UPLOAD_WHITELIST_ALT_STARTED") {
            // A good start is only logged. A failed one ends the merge, so the flag comes down
            // here or the merge would go on showing as running.
            if (!ok) {
                state_.uploadingWhitelist.Set(false);
                popups_.QueueMessagePopup("Merge Authorized Software List failed to complete.");
            }
        } else if (item == "UPLOAD_WHITELIST_ALT_COMPLETED") {
            state_.uploadingWhitelist.Set(false);
            popup("Merge Authorized Software List successfully completed.",
                  "Merge Authorized Software List UNSUCCESSFULLY completed.");
        } else if (item == "DOWNLOAD_WHITELIST_STARTED") {
            if (ok) state_.downloadingWhitelist.Set(true);
            popup("Download Authorized Software List successfully started.",
                  "Download Authorized Software List failed to start.");
        } else if (item == "DOWNLOAD_WHITELIST_COMPLETED") {
            // Downloads have their own flag, so the end of an upload or merge does not clear it.
            state_.downloadingWhitelist.Set(false);
            popup("Download Authorized Software List successfully completed.",
                  "Download Authorized Software List UNSUCCESSFULLY completed.");
        } else if (item == "WHITELIST_SERVER_CHECKSUM") {
            // Kept as text: going through Value would lose a checksum that is not a plain decimal
            // number.
            state_.SetServerChecksum(value);
        } else if (item == "WHITELIST_LOCAL_CHECKSUM") {
            state_.SetLocalChecksum(value);
        }
        // The four enforcement notices are only logged.
    }
}

}  // namespace kelvara::gui
