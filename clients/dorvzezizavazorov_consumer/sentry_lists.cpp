/*
 * Prepares the lists and the quarantine folder the sentry works with. LoadListIndexes opens the
 * white, black and alternate indexes under their mutexes and leaves their state in plain flags for
 * other threads. QuarantineSettings gathers the settings for a quarantine action and creates the
 * folder; its counters and holding places are shared objects, made once and guarded by
 * `quarantineLock`.
 */
#include "clients/dorvzezizavazorov_consumer/sentry_lists.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <mutex>

#include "quarantine/holding_place.h"
#include "clients/dorvzezizavazorov_consumer/settings.h"
#include "clients/dorvzezizavazorov_consumer/zezizav_config.h"
#include "clients/dorvzezizavazorov_consumer/zezizav_log.h"

using namespace kelvara::lists;
using namespace kelvara::quarantine;

namespace {

constexpr const char* kSrc = "brandel_main";

void Log(int level, const char* text) { ItUpdateQPXLog(kSrc, "main", text, level); }

}  // namespace

namespace kelvara::zezizav {

SentryLists::SentryLists(const ZezizavConfig& cfg) : set(lists::ZezizavAzorovListConfig(cfg.installDir)) {}
SentryLists::~SentryLists() = default;

QuarantineConfig QuarantineSettings::Config() const {
    const ZezizavConfig& cfg = cfg_;
    QuarantineConfig c;
    c.quarantineDir = cfg.quarantineDir;
    c.installDir = cfg.installDir;
    c.driveRoots = DriveRoots(drives_);
    c.reserveBytes = QuarantineReserveBytes(cfg);
    {
        // The holding places are made on first use and then shared, so each configuration works on
        // the same object. The numbers are only passed on as they stand; CreateFolder is what sets
        // them.
        std::lock_guard<std::mutex> hold(lists_.quarantineLock);
        c.numbers = lists_.quarantineNumbers;
        if (!lists_.holdingPlaces) lists_.holdingPlaces = std::make_shared<HoldingPlaces>(cfg.holdingPlacesPath);
        c.holding = lists_.holdingPlaces;
    }
    return c;
}

// The folder starts closed to others and is opened to the group only if this user owns it and the
// group change succeeded. A failure in that step leaves the mode as it was and does not fail the
// call.
bool QuarantineSettings::CreateFolder() const {
    const ZezizavConfig& cfg = cfg_;
    // A folder left by an earlier run is the normal case, so EEXIST goes on to the check below.
    if (::mkdir(cfg.quarantineDirCreate.c_str(), 0700) != 0 && errno != EEXIST) return false;
    struct stat st {};
    // lstat does not follow a symbolic link, so a link under this name is refused even when it
    // leads to a folder.
    if (::lstat(cfg.quarantineDirCreate.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    // The desktop program's group lists, reads and deletes quarantine files.
    if (gid_t gid; st.st_uid == ::geteuid() && QuarantineGroup(&gid) &&
                   ::chown(cfg.quarantineDirCreate.c_str(), static_cast<uid_t>(-1), gid) == 0)
        ::chmod(cfg.quarantineDirCreate.c_str(), 0770);
    std::lock_guard<std::mutex> hold(lists_.quarantineLock);
    // Counts the folder only while there are no numbers yet; a repeated call must not replace the
    // object that earlier configurations already share.
    if (!lists_.quarantineNumbers)
        lists_.quarantineNumbers = std::make_shared<QuarantineNumbers>(SetQuarantineCount(cfg.quarantineDir));
    return true;
}

}  // namespace kelvara::zezizav

// LoadListIndexes locks the mutexes made here, so this has to come first.
bool InitSentryLists(kelvara::zezizav::SentryLists& lists) { return lists.set.CreateListMutexes(); }

// Mirrors the indexes into flags that can be read without a list mutex, as the watch view does
// with `whiteLoaded`. Whoever opens or closes an index calls this afterwards, or the flags go
// stale.
void SyncListIndexFlags(kelvara::zezizav::SentryLists& lists) {
    ListSet& l = lists.set;
    lists.whiteLoaded = l.whiteIndex().loaded() ? 1 : 0;
    lists.blackLoaded = l.blackIndex().loaded() ? 1 : 0;
    lists.altLoaded = l.altIndex().loaded() ? 1 : 0;
}

namespace {

// A list that ends the sentry says so where an operator looks first, the
// file log being off by default.
int EndForList(const char* text) {
    Log(QPX_LOG_ERROR, text);
    std::fprintf(stderr, "brandel: %s\n", text);
    // The 0 is returned straight on by LoadListIndexes as its failure result.
    return 0;
}

}  // namespace

// Returns 1 when the sentry can run and 0 when it must end. The white list is required, a black
// list may be absent but must load if it is there, and the alternate list can fail without ending
// anything.
int LoadListIndexes(kelvara::zezizav::SentryLists& lists) {
    ListSet& l = lists.set;
    // All three mutexes are held until the return. Code that needs more than one should take them
    // in this order, white, black, alternate, or two threads can block each other.
    ListSet::Lock white(l.mutex(ListSet::Which::White));
    ListSet::Lock black(l.mutex(ListSet::Which::Black));
    ListSet::Lock alt(l.mutex(ListSet::Which::Alt));
    // Brings the flags up to date on every return, the early failures included. Being declared
    // after the locks, it is destroyed before them, so the flags are set while the mutexes are
    // still held.
    struct Sync {
        kelvara::zezizav::SentryLists& lists;
        ~Sync() { SyncListIndexFlags(lists); }
    } sync{lists};

    if (!l.LoadWhitelistIndex())
        return EndForList("White list index could not be loaded into memory (the list cannot be read or holds no "
                          "usable line)! Zezizav Azorov exiting...");
    Log(QPX_LOG_DEBUG, "White list index loaded into memory successfully!");

    if (l.AgentBlackListExists()) {
        // Closes the black list's objects before its file is reconciled with the newly loaded
        // white list.
        l.CloseDownBlackListObjects();
        Log(QPX_LOG_DEBUG, "Black list file exists. Resolve any differences with new white list load...");
        if (!l.ResolveBlacklistDifferences())
            return EndForList("Black list file could not be resolved with white list! Zezizav Azorov exiting...");
        Log(QPX_LOG_DEBUG, "Black list differences resolved.");
        // Asked again because resolving the differences may leave no black list file; that is not
        // a failure, and no index is opened.
        if (l.AgentBlackListExists()) {
            Log(QPX_LOG_DEBUG, "Now attempt to open black list index...");
            if (!l.LoadBlacklistIndex())
                return EndForList("Black list index could not be loaded into memory! Zezizav Azorov exiting...");
            Log(QPX_LOG_DEBUG, "Black list index loaded into memory successfully!");
        }
    } else {
        Log(QPX_LOG_DEBUG, "Black list doesn't exist.");
    }

    MsLog(kSrc, "main", QPX_LOG_DEBUG, "UseAlternateWhitelist = [%d]", l.useAlternateWhitelist ? 1 : 0);
    if (l.AgentAltWhiteListExists()) {
        MsLog(kSrc, "main", QPX_LOG_DEBUG, "g_AltWhiteListIndexLoaded = [%d]", l.altIndex().loaded() ? 1 : 0);
        // An index that is already open is kept and not loaded a second time; the function still
        // ends with 1.
        if (l.altIndex().loaded()) {
            Log(QPX_LOG_ERROR, "Alternate White list already loaded.  ERROR!");
        } else if (!l.LoadAltWhitelistIndex()) {
            Log(QPX_LOG_DEBUG,
                "Alternate White list index could not be loaded into memory! Disabling Alternate Whitelist.");
            // Turning the option off lets the sentry go on with the main white list alone.
            l.useAlternateWhitelist = false;
        }
    } else {
        Log(QPX_LOG_DEBUG, "Alternate White list doesn't exist.");
    }
    return 1;
}
