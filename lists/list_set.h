// The lists of one protection program: white list, temporary ("alternate")
// list and black list, each with its index and its named in-process mutex.
// The Zezizav Azorov, the Malware Blocker and the Device Watch each hold one
// ListSet with their own file and mutex names (see the presets below).
//
// Mutex order for whoever takes more than one: white, black, temporary.
// Loaders, lookups, close-downs and the black-list pruning expect the caller
// to hold the mutexes of the lists they touch; the Check* operations take
// them themselves.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "lists/file_error_queue.h"
#include "lists/list_index.h"
#include "platform/win_types.h"

namespace kelvara::lists {

struct ListSetConfig {
    std::string whiteListPath;
    std::string altWhiteListPath;  // empty: the program keeps no temporary list
    std::string blackListPath;
    std::string blackListNewPath;
    std::string whiteMutexName;
    std::string blackMutexName;
    std::string altMutexName;
    LookupMatch match = LookupMatch::Checksum;
    // The temporary list spares a black-list entry only while it is in use.
    bool pruneWithAltOnlyWhileUsed = false;
};

// Presets; `dir` is the installation directory with its final "/" ("./"
// while the paths are relative).
ListSetConfig ZezizavAzorovListConfig(const std::string& dir = "./");
ListSetConfig MalwareBlockerListConfig(const std::string& dir = "./");
ListSetConfig DeviceWatchListConfig(const std::string& dir = "./");

// The install-window state that decides whether a new executable joins the
// temporary list. Set by the program's command handlers and updater monitor.
struct InstallWindowState {
    bool guiAutoUpdateWhitelist = false;        // the desktop program's window is open
    std::string guiAutoUpdateWhitelistEndTime;  // its last close, empty until it first closes
    bool autoUpdaterRunning = false;            // an authorized updater runs
    std::string autoUpdaterEndTime;             // end of the last updater run, empty when none
    int appendToList = 0;                       // kept between appends
};

// 1 when time stamp `t` is not later than `end` (to the second).
int TimeStampNotLater(std::string_view t, std::string_view end);

class ListSet {
public:
    enum class Which { White, Black, Alt };

    // Holds one list mutex for its life (waits without limit).
    class Lock {
    public:
        explicit Lock(plat::Handle mutex);
        ~Lock();
        Lock(const Lock&) = delete;
        Lock& operator=(const Lock&) = delete;

    private:
        plat::Handle mutex_;
        bool held_;
    };

    explicit ListSet(ListSetConfig config);
    ~ListSet();
    ListSet(const ListSet&) = delete;
    ListSet& operator=(const ListSet&) = delete;

    const ListSetConfig& config() const { return config_; }

    // Creates the list mutexes (in-process names); false when one fails.
    bool CreateListMutexes();
    void CloseListMutexes();
    plat::Handle mutex(Which which) const;

    // Loaders: 1 loaded, 0 not.
    int LoadWhitelistIndex();
    int LoadBlacklistIndex();
    int LoadAltWhitelistIndex();

    int WhiteListIndexBinarySearch(std::int32_t number) const { return white_.BinarySearch(number); }
    int BlackListIndexBinarySearch(std::int32_t number) const { return black_.BinarySearch(number); }
    int AltWhiteListIndexBinarySearch(std::int32_t number) const { return alt_.BinarySearch(number); }

    // Lookups: 1 found, 0 not. The path takes part only for LookupMatch::PathAndChecksum.
    int FileFoundInWhitelist(std::string_view path, std::string_view checksum) const;
    int FileFoundInAltWhitelist(std::string_view path, std::string_view checksum) const;
    int FileFoundInBlacklist(std::string_view path, std::string_view checksum) const;
    int ChecksumFoundInWhitelist(std::string_view checksum) const;
    int ChecksumFoundInAltWhitelist(std::string_view checksum) const;
    int ChecksumFoundInBlacklist(std::string_view checksum) const;

    int AgentBlackListExists() const;
    int AgentWhiteListExists() const;
    int AgentAltWhiteListExists() const;

    // Closing the white list closes the temporary list too (hold both mutexes).
    void CloseDownWhiteListObjects();
    void CloseDownAltWhiteListObjects();
    void CloseDownBlackListObjects();

    // Rewrites the black list without the entries the white or temporary list
    // now authorizes; 1 success, 0 failure. Caller holds all three mutexes.
    int ResolveBlacklistDifferences();

    // 1 when the white (temporary) list authorizes the file and the black list
    // does not hold it, or when its checksum cannot be computed (the file then
    // waits in `errors`); 0 otherwise. An empty `checksum` is computed from the
    // path and stored back. `result` is the black-list result text.
    int CheckInWhiteList(std::string& checksum, std::string& result, std::string_view path, FileErrorQueue& errors);
    int CheckInAltWhiteList(std::string& checksum, std::string& result, std::string_view path,
                            FileErrorQueue& errors);
    // 1 when the checksum is not on that list (to be quarantined), 0 on it.
    int CheckExeQuarantined(std::string_view checksum);
    int CheckAltExeQuarantined(std::string_view checksum);

    // Appends a new executable to the temporary list when the install-window
    // state allows it. May reload the temporary-list index; `notifyBlocker`
    // then receives "RELOAD_ALTERNATE_WHITELIST|". Takes the white and then the
    // temporary-list mutex for its whole run.
    void AppendToAlternateWhitelist(InstallWindowState& window, std::string_view timeStamp, std::string_view path,
                                    std::string_view checksum, std::int64_t size,
                                    const std::function<void(std::string_view)>& notifyBlocker);

    // Time stamps of appended lines; tests may replace it.
    std::function<std::string()> timeStampSource;

    bool useAlternateWhitelist = true;  // the temporary list takes part in decisions

    const ListIndex& whiteIndex() const { return white_; }
    const ListIndex& altIndex() const { return alt_; }
    const ListIndex& blackIndex() const { return black_; }

private:
    int CheckInList(ListIndex& list, Which which, std::string& checksum, std::string& result, std::string_view path,
                    FileErrorQueue& errors);
    void ApplyUpdaterRule(InstallWindowState& window, std::string_view timeStamp) const;

    ListSetConfig config_;
    ListIndex white_;
    ListIndex alt_;
    ListIndex black_;
    plat::Handle whiteMutex_ = nullptr;
    plat::Handle blackMutex_ = nullptr;
    plat::Handle altMutex_ = nullptr;
};

}  // namespace kelvara::lists
