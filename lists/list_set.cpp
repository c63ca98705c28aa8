/*
 * Answers whether a file or checksum is on the white, alternate white or black list, and keeps
 * those lists up to date. A ListSetConfig gives the paths, mutex names and kind of match; the Load
 * methods fill one ListIndex per list, which the Found methods query and the CloseDown methods
 * release. The CheckIn and Quarantined methods and AppendToAlternateWhitelist take the mutexes
 * themselves, while the Load, Found, CloseDown and Resolve methods leave locking to their caller.
 * CreateListMutexes has to run first, since a Lock on a null handle does nothing.
 */
#include "lists/list_set.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

#include "channels/timestamp.h"
#include "lists/list_files.h"
#include "lists/list_log.h"
#include "platform/kernel_objects.h"
#include "support/Shautil.h"
#include "support/record_path.h"

namespace kelvara::lists {

namespace {

constexpr const char* kSource = "list_set";

// NotInIndex and NotFound both become 0, so callers cannot tell a list that is not loaded from a
// plain miss.
int Found(LookupOutcome o) { return o == LookupOutcome::Found ? 1 : 0; }

}  // namespace

// File names are joined straight to dir, so dir must end with "/".
ListSetConfig ZezizavAzorovListConfig(const std::string& dir) {
    ListSetConfig c;
    c.whiteListPath = dir + "agent_whitelist.txt";
    c.altWhiteListPath = dir + "agent_alt_whitelist.orv";
    c.blackListPath = dir + "agent_blacklist_ms.txt";
    c.blackListNewPath = dir + "agent_blacklist_ms_new.txt";
    c.whiteMutexName = "KV Zezizav Azorov White List Mutex";
    c.blackMutexName = "KV Zezizav Azorov Black List Mutex";
    c.altMutexName = "KV Zezizav Azorov Alt White List Mutex";
    return c;
}

// Uses the same white and alternate file names as ZezizavAzorovListConfig, but its own black lists
// and mutex names. pruneWithAltOnlyWhileUsed makes ResolveBlacklistDifferences consult the
// alternate list only while useAlternateWhitelist is set.
ListSetConfig MalwareBlockerListConfig(const std::string& dir) {
    ListSetConfig c;
    c.whiteListPath = dir + "agent_whitelist.txt";
    c.altWhiteListPath = dir + "agent_alt_whitelist.orv";
    c.blackListPath = dir + "agent_blacklist.txt";
    c.blackListNewPath = dir + "agent_blacklist_new.txt";
    c.whiteMutexName = "KV Malware Blocker White List Mutex";
    c.blackMutexName = "KV Malware Blocker Black List Mutex";
    c.altMutexName = "KV Malware Blocker Alt White List Mutex";
    c.pruneWithAltOnlyWhileUsed = true;
    return c;
}

// PathAndChecksum makes the FileFound methods require the line's path as well, so a listed
// checksum at another path is a miss. No alternate path is set here; with an empty one
// LoadAltWhitelistIndex returns 0 without touching a file.
ListSetConfig DeviceWatchListConfig(const std::string& dir) {
    ListSetConfig c;
    c.whiteListPath = dir + "agent_whitelist.txt";
    c.blackListPath = dir + "agent_blacklist_msd.txt";
    c.blackListNewPath = dir + "agent_blacklist_msd_new.txt";
    c.whiteMutexName = "KV Zezizav Azorov Device Watch White List Mutex";
    c.blackMutexName = "KV Malware Blocker Device Watch Black List Mutex";
    c.match = LookupMatch::PathAndChecksum;
    return c;
}

// Equal times count as not later, and text after the 19th character, such as fractions of a
// second, is ignored.
int TimeStampNotLater(std::string_view t, std::string_view end) {
    // Fixed-width "%Y-%m-%d %H:%M:%S" texts order like the times they name.
    return t.substr(0, 19) <= end.substr(0, 19) ? 1 : 0;
}

ListSet::Lock::Lock(plat::Handle mutex) : mutex_(mutex), held_(false) {
    if (!mutex_) return;
    const plat::DWORD r = plat::WaitForSingleObject(mutex_, plat::INFINITE);
    // WAIT_ABANDONED also hands over ownership, after an owner ended without releasing, so it must
    // be released like a normal wait.
    held_ = (r == plat::WAIT_OBJECT_0 || r == plat::WAIT_ABANDONED);
}

ListSet::Lock::~Lock() {
    if (held_) plat::ReleaseMutex(mutex_);
}

ListSet::ListSet(ListSetConfig config) : timeStampSource(LocalTimestamp), config_(std::move(config)) {}

ListSet::~ListSet() { CloseListMutexes(); }

bool ListSet::CreateListMutexes() {
    auto create = [](plat::Handle& h, const std::string& name) {
        // An existing handle is kept, so a second call leaks nothing; an empty name counts as
        // success and leaves the handle null.
        if (!h && !name.empty()) h = plat::CreateMutex(nullptr, plat::FALSE, name.c_str());
        return name.empty() || h != nullptr;
    };
    // The single & evaluates each operand, so a failure on one mutex does not keep the others from
    // being created.
    const bool ok = create(whiteMutex_, config_.whiteMutexName) & create(blackMutex_, config_.blackMutexName) &
                    create(altMutex_, config_.altMutexName);
    if (!ok) ListLog(kSource, "CreateListMutexes", "A list mutex could not be created.", QPX_LOG_ERROR);
    return ok;
}

void ListSet::CloseListMutexes() {
    for (plat::Handle* h : {&whiteMutex_, &blackMutex_, &altMutex_}) {
        if (*h) plat::CloseHandle(*h);
        *h = nullptr;
    }
}

plat::Handle ListSet::mutex(Which which) const {
    switch (which) {
        case Which::White: return whiteMutex_;
        case Which::Black: return blackMutex_;
        case Which::Alt: return altMutex_;
    }
    return nullptr;
}

namespace {

// Loads one list's index and logs the outcome under the list's own name.
int LoadList(ListIndex& index, const std::string& path, const char* function, const std::string& name,
             const std::string& emptyText) {
    switch (index.Load(path)) {
        case LoadStatus::Loaded: return 1;
        case LoadStatus::NotAccessible: ListLog(kSource, function, name + " file not accessible!"); return 0;
        // An empty list gives 0 but its file stays open, so AppendToAlternateWhitelist can still
        // write to it.
        case LoadStatus::Empty: ListLog(kSource, function, emptyText); return 0;
        case LoadStatus::Failed:
            ListLog(kSource, function, name + " file could not be indexed!", QPX_LOG_ERROR);
            return 0;
    }
    return 0;
}

}  // namespace

int ListSet::LoadWhitelistIndex() {
    return LoadList(white_, config_.whiteListPath, "LoadWhitelistIndex", "White list", "Error: White list index empty!");
}

int ListSet::LoadBlacklistIndex() {
    return LoadList(black_, config_.blackListPath, "LoadBlacklistIndex", "Black list", "Error: Black list index empty!");
}

int ListSet::LoadAltWhitelistIndex() {
    if (config_.altWhiteListPath.empty()) return 0;
    if (!LoadList(alt_, config_.altWhiteListPath, "LoadAltWhitelistIndex", "Alternate White list",
                  "Alternate White list index empty!"))
        return 0;
    ListLog(kSource, "LoadAltWhitelistIndex", "Alternate White list loaded!");
    // Only a successful load switches the flag on; a failed one leaves it as it was.
    useAlternateWhitelist = true;
    return 1;
}

int ListSet::FileFoundInWhitelist(std::string_view path, std::string_view checksum) const {
    // config_.match decides whether the path counts; it is passed unencoded because Lookup encodes
    // it for the comparison.
    const int found = Found(white_.Lookup(checksum, path, config_.match));
    ListLog(kSource, "FileFoundInWhitelist",
            std::string(found ? "item_found = TRUE: File [" : "item_found = FALSE: File [") +
                EncodeRecordPath(path) + (found ? "]was found in white list." : "]was NOT found in white list."));
    return found;
}

int ListSet::FileFoundInAltWhitelist(std::string_view path, std::string_view checksum) const {
    const int found = Found(alt_.Lookup(checksum, path, config_.match));
    ListLog(kSource, "FileFoundInAltWhitelist",
            std::string(found ? "item_found = TRUE: File [" : "item_found = FALSE: File [") + EncodeRecordPath(path) +
                (found ? "] was found in alternate white list." : "] was NOT found in alternate white list."));
    return found;
}

int ListSet::FileFoundInBlacklist(std::string_view path, std::string_view checksum) const {
    const int found = Found(black_.Lookup(checksum, path, config_.match));
    ListLog(kSource, "FileFoundInBlacklist",
            std::string(found ? "item_found = TRUE: [" : "item_found = FALSE: [") + EncodeRecordPath(path) +
                (found ? "] was found in black list." : "] was NOT found in black list."));
    return found;
}

int ListSet::ChecksumFoundInWhitelist(std::string_view checksum) const {
    // Without a path the match is on the checksum alone, whatever config_.match says.
    const int found = Found(white_.Lookup(checksum));
    ListLog(kSource, "ChecksumFoundInWhitelist",
            std::string(found ? "item_found = TRUE: Checksum [" : "item_found = FALSE: Checksum [") +
                std::string(checksum) + (found ? "] was found in white list." : "] was NOT found in white list."));
    return found;
}

int ListSet::ChecksumFoundInAltWhitelist(std::string_view checksum) const {
    const int found = Found(alt_.Lookup(checksum));
    ListLog(kSource, "ChecksumFoundInAltWhitelist",
            std::string(found ? "item_found = TRUE: Checksum [" : "item_found = FALSE: Checksum [") +
                std::string(checksum) +
                (found ? "] was found in alternate white list." : "] was NOT found in alternate white list."));
    return found;
}

int ListSet::ChecksumFoundInBlacklist(std::string_view checksum) const {
    return Found(black_.Lookup(checksum));
}

// The test opens the file for reading and writing, so one that exists but cannot be written counts
// as missing.
int ListSet::AgentBlackListExists() const { return FileOpensReadWrite(config_.blackListPath) ? 1 : 0; }
int ListSet::AgentWhiteListExists() const { return FileOpensReadWrite(config_.whiteListPath) ? 1 : 0; }
int ListSet::AgentAltWhiteListExists() const {
    return !config_.altWhiteListPath.empty() && FileOpensReadWrite(config_.altWhiteListPath) ? 1 : 0;
}

// Closes the alternate list along with the white list. Close runs even when no index is loaded, as
// an empty list still holds its file open.
void ListSet::CloseDownWhiteListObjects() {
    if (white_.loaded()) ListLog(kSource, "DeleteWhiteListIndex", "White list index deleted from memory!");
    white_.Close();
    CloseDownAltWhiteListObjects();
}

void ListSet::CloseDownAltWhiteListObjects() {
    if (alt_.loaded()) ListLog(kSource, "DeleteAltWhiteListIndex", "Alternate White list index deleted from memory!");
    alt_.Close();
}

void ListSet::CloseDownBlackListObjects() {
    if (black_.loaded()) ListLog(kSource, "DeleteBlackListIndex", "Black list index deleted from memory!");
    black_.Close();
}

// Rewrites the black list without the entries that a white list now covers. white_ must be loaded
// first, or nothing is found in it and its entries stay. The work is done on the file, not on
// black_: an index loaded earlier goes on reading the replaced file through its open descriptor
// until LoadBlacklistIndex runs again.
int ListSet::ResolveBlacklistDifferences() {
    const auto data = ReadWholeFile(config_.blackListPath);
    if (!data) return 0;
    // A leftover rewrite from an interrupted run must not leak into this one.
    const int out = ::open(config_.blackListNewPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out < 0) return 0;

    const bool altCounts = alt_.loaded() && (!config_.pruneWithAltOnlyWhileUsed || useAlternateWhitelist);
    std::string kept;
    std::size_t keptCount = 0;
    LineScanner scanner(*data);
    Line line;
    while (scanner.Next(line)) {
        if (line.overlong || line.text.size() < 10) continue;
        const auto path = Field(line.text, 0);
        const auto checksum = Field(line.text, 1);
        if (!path || !checksum || path->empty() || checksum->empty()) continue;
        const std::string rawPath = DecodeRecordPath(*path);
        if (Found(white_.Lookup(*checksum, rawPath, config_.match))) continue;
        if (altCounts && Found(alt_.Lookup(*checksum, rawPath, config_.match))) continue;
        // The path goes back exactly as it was stored, and fields after the checksum are left out:
        // "/opt/a|1f2e|12|t" becomes "/opt/a|1f2e".
        kept.append(*path).append("|").append(*checksum).append(kLineEnd);
        ++keptCount;
    }
    const bool written = WriteAll(out, kept.data(), kept.size());
    // The old list is untouched up to here, so a failed write or close loses only the new file.
    if ((::close(out) != 0) || !written) {
        ::unlink(config_.blackListNewPath.c_str());
        return 0;
    }

    if (keptCount == 0) {
        // With nothing left both files are removed, not replaced by an empty one, so
        // AgentBlackListExists then gives 0.
        int result = 1;
        if (::unlink(config_.blackListPath.c_str()) != 0 || ::unlink(config_.blackListNewPath.c_str()) != 0) {
            ListLog(kSource, "ResolveBlacklistDifferences", "Could not delete old black list file.");
            result = 0;
        }
        return result;
    }
    // One atomic rename replaces the old list.
    if (::rename(config_.blackListNewPath.c_str(), config_.blackListPath.c_str()) != 0) {
        ListLog(kSource, "ResolveBlacklistDifferences", "Could not rename resolved black list file.");
        return 0;
    }
    return 1;
}

// Decides in a fixed order: zero checksum, black list, then the chosen list. An empty checksum is
// computed from the file and handed back to the caller. A black list hit returns 0 even if a white
// list has the same entry. The arguments list and which must name the same list, since list is
// only asked whether it is loaded and which selects the mutex and the query.
int ListSet::CheckInList(ListIndex& list, Which which, std::string& checksum, std::string& result,
                         std::string_view path, FileErrorQueue& errors) {
    const std::string rawPath(path);
    if (checksum.empty()) checksum = FileChecksumText(rawPath.c_str());
    ListLog(kSource, "CheckInWhiteList", "Checksum for [" + EncodeRecordPath(path) + "] is [" + checksum + "]");
    result = "FALSE";
    if (checksum == kZeroChecksumText) {
        // This case returns 1 without looking in a list; the path is stored only if
        // CheckFileErrorQueueInfo does not already report it.
        if (!errors.CheckFileErrorQueueInfo(path)) errors.StoreFileErrorQueueInfo({"", "", rawPath});
        return 1;
    }
    {
        // The block ends before the next lock is taken, so the two mutexes are never held together
        // here.
        Lock lock(blackMutex_);
        // The file is looked at only when a black list is loaded to look in.
        if (black_.loaded() && AgentBlackListExists() && FileFoundInBlacklist(path, checksum)) return 0;
    }
    Lock lock(mutex(which));
    if (!list.loaded()) return 0;
    return which == Which::White ? FileFoundInWhitelist(path, checksum) : FileFoundInAltWhitelist(path, checksum);
}

int ListSet::CheckInWhiteList(std::string& checksum, std::string& result, std::string_view path,
                              FileErrorQueue& errors) {
    return CheckInList(white_, Which::White, checksum, result, path, errors);
}

int ListSet::CheckInAltWhiteList(std::string& checksum, std::string& result, std::string_view path,
                                 FileErrorQueue& errors) {
    return CheckInList(alt_, Which::Alt, checksum, result, path, errors);
}

int ListSet::CheckExeQuarantined(std::string_view checksum) {
    ListLog(kSource, "CheckExeQuarantined", "Checksum to check is [" + std::string(checksum) + "].");
    Lock lock(whiteMutex_);
    // Gives 1 unless a loaded white list has the checksum, so with no list loaded the answer is 1
    // for every checksum.
    return white_.loaded() && ChecksumFoundInWhitelist(checksum) ? 0 : 1;
}

int ListSet::CheckAltExeQuarantined(std::string_view checksum) {
    ListLog(kSource, "CheckAltExeQuarantined", "Checksum to check is [" + std::string(checksum) + "].");
    Lock lock(altMutex_);
    return alt_.loaded() && ChecksumFoundInAltWhitelist(checksum) ? 0 : 1;
}

// Sets appendToList to 1 while the updater runs or for a stamp up to its end time, and to 0 when
// there is no end time. For a later stamp the value stays as it was, 0 or 1.
void ListSet::ApplyUpdaterRule(InstallWindowState& window, std::string_view timeStamp) const {
    if (window.autoUpdaterRunning)
        window.appendToList = 1;
    else if (window.autoUpdaterEndTime.empty())
        window.appendToList = 0;
    else if (TimeStampNotLater(timeStamp, window.autoUpdaterEndTime))
        window.appendToList = 1;
}

// Adds one file to the alternate list if the window state allows it. Both mutexes are held to the
// end, white before alternate; code that takes both must keep that order to avoid a deadlock. The
// timeStamp argument only steers the window rules; the stamp written to the line comes from
// timeStampSource.
void ListSet::AppendToAlternateWhitelist(InstallWindowState& window, std::string_view timeStamp,
                                         std::string_view path, std::string_view checksum, std::int64_t size,
                                         const std::function<void(std::string_view)>& notifyBlocker) {
    static constexpr const char* kFn = "AppendToAlternateWhitelist";
    Lock whiteLock(whiteMutex_);
    Lock altLock(altMutex_);
    ListLog(kSource, kFn, "inMSDate = " + std::string(timeStamp));
    ListLog(kSource, kFn, "inPath = " + EncodeRecordPath(path));
    ListLog(kSource, kFn, "inChecksum = " + std::string(checksum));
    ListLog(kSource, kFn, "inFileSize = [" + std::to_string(size) + "]");
    if (!alt_.open()) {
        ListLog(kSource, kFn, "Alternate whitelist file is not open.");
        return;
    }

    if (window.guiAutoUpdateWhitelist) {
        window.appendToList = 1;
    } else if (!window.guiAutoUpdateWhitelistEndTime.empty()) {
        // With an end time of 10:00:00, a stamp of 10:00:00 on the same day sets appendToList to
        // 1. At 10:00:01 a value of 0 goes to the updater rule, and a value of 1 leads to a
        // reload.
        if (TimeStampNotLater(timeStamp, window.guiAutoUpdateWhitelistEndTime)) {
            window.appendToList = 1;
        } else {
            ListLog(kSource, kFn, "g_GUIAutoUpdateWhitelistEndTime = " + window.guiAutoUpdateWhitelistEndTime);
            if (window.appendToList == 0) {
                ApplyUpdaterRule(window, timeStamp);
            } else {
                ListLog(kSource, kFn, "Will reload.");
                if (!white_.loaded()) {
                    ListLog(kSource, kFn, "WhiteList Index Not Loaded.");
                } else {
                    // Append does not index its lines, so this reload is what makes the ones added
                    // so far findable. Neither call locks; altLock above covers them.
                    CloseDownAltWhiteListObjects();
                    if (LoadAltWhitelistIndex()) {
                        ListLog(kSource, kFn, "Alternate White list index loaded into memory successfully!");
                        // The callback runs with both mutexes held, so it must not wait for anyone
                        // who needs them.
                        if (notifyBlocker) notifyBlocker("RELOAD_ALTERNATE_WHITELIST|");
                    } else {
                        ListLog(kSource, kFn,
                                "Alternate White list index could not be loaded into memory! Disabling Alternate "
                                "Whitelist.");
                        useAlternateWhitelist = false;
                    }
                }
            }
        }
    } else {
        ApplyUpdaterRule(window, timeStamp);
    }

    if (window.appendToList == 0 || checksum == kZeroChecksumText) return;
    const std::string line = FormatListLine(path, checksum, size, timeStampSource());
    if (!alt_.Append(line)) {
        ListLog(kSource, kFn, "Can not move to end of alternate whitelist file.");
        return;
    }
    ListLog(kSource, kFn, "buffer = " + line);
}

}  // namespace kelvara::lists
