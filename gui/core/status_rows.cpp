/*
 * Builds the label and value pairs of the status view from the flags and checksums in the shared
 * state, the presence and size of the two list files, and a count of the quarantine folder. The
 * count needs the folder's lock and may fail, so the caller passes in the previous text and gets
 * it back in that case. Flags are read one at a time, so the rows are not a snapshot of a single
 * instant.
 */
#include "gui/core/status_rows.h"

#include <sys/stat.h>

#include <cctype>

#include "gui/core/quarantine_items.h"
#include "support/ItQPX_Logging.h"

namespace kelvara::gui {

namespace {

// 1 the file exists, and whether its size is 0 (a size that cannot be read
// counts as not 0).
struct FileFact {
    bool exists = false;
    bool empty = false;
};

// Any stat failure gives exists = false, be it a missing file or a folder on the way that may not
// be searched.
FileFact Fact(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return {};
    return {true, st.st_size == 0};
}

bool EqualNoCase(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

}  // namespace

StatusRows ComputeStatusRows(KelvaraComm& comm, const std::string& previousCount) {
    SharedState& s = comm.state();
    const GuiConfig& c = comm.config();
    StatusRows rows;
    // Taken once, so that the activity, existence and enforcement rows judge the same state of the
    // file.
    const FileFact live = Fact(c.whitelistPath);

    std::string activity;
    if (s.uploadingWhitelist.Get())
        activity = "Uploading Authorized Software List";
    else if (s.downloadingWhitelist.Get())
        activity = "Downloading Authorized Software List";
    else if (s.createWhitelistInProgress.Get())
        activity = "Creating Authorized Software List";
    else if (live.exists && !live.empty)
        activity = "idle";
    else
        activity = "This system is not protected.  An authorized software list must be created.";
    rows[0] = {"ASL Activity", activity};

    const std::string server = s.serverChecksum.Get();
    const std::string local = s.localChecksum.Get();
    std::string sync;
    // Letter case is ignored, so "ab12" and "AB12" are in sync. A server checksum without a local
    // one counts as not in sync; with both empty nothing can be said.
    if (!server.empty())
        sync = EqualNoCase(server, local) ? "ASL is in sync with the Server." : "ASL is NOT in sync with the Server.";
    else
        sync = !local.empty() ? "ASL DOES NOT EXIST on the Server." : "cannot be determined at this time";
    rows[1] = {"ASL Safekeeping", sync};

    rows[2] = {"Quarantine engine", s.connectedMS.Get() ? "active" : "DISABLED"};
    rows[3] = {"Blocking engine", s.connectedMB.Get() ? "active" : "DISABLED"};
    rows[4] = {"Authorized Software List", live.exists ? "exists" : "DOES NOT EXIST"};
    const FileFact alt = Fact(c.altWhitelistPath);
    rows[5] = {"Temporary Authorized Software List", !alt.exists ? "does not exist" : (alt.empty ? "empty" : "exists")};
    // The flag alone is not enough: with a missing or empty list the row reads DISABLED.
    rows[6] = {"Enforce ASL", s.whitelistEnabled.Get() && live.exists && !live.empty ? "enabled" : "DISABLED"};
    rows[7] = {"Auto Update ASL", s.whitelistAutoUpdateEnabled.Get() ? "ENABLED" : "disabled"};
    rows[8] = {"Authorized Updater(s)", s.autoUpdaterRunning.Get() ? "ACTIVE" : "inactive"};
    rows[9] = {"Kelvara to Server", s.connectedAgent.Get() ? "connected" : "disconnected"};

    std::string count = previousCount;
    if (const auto n = CountQuarantine(c.quarantineDir, comm.quarantineLock())) {
        count = std::to_string(*n);
    } else {
        ItUpdateQPXLog("KelvaraStatusView", "SetCurrentStatus", "Quarantine directory locked from access.",
                       QPX_LOG_DEBUG);
        // Only without an earlier text; otherwise a count of "12" stays on show until the lock is
        // obtained again.
        if (count.empty()) count = "Can not be determined at this time.";
    }
    rows[10] = {"Number of Quarantine Items", count};
    return rows;
}

}  // namespace kelvara::gui
