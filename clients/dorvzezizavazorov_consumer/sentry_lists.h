// The sentry's lists and what its threads share about them: the white,
// temporary and black list set, the ignore list, the file error queue, the
// quarantine folder, and the flags that keep list work back while the agent
// replaces the list or reloads it.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

#include "clients/dorvzezizavazorov_consumer/zezizav_config.h"
#include "lists/file_error_queue.h"
#include "lists/ignore_list.h"
#include "lists/list_set.h"
#include "quarantine/quarantine.h"

#include "clients/dorvzezizavazorov_consumer/drive_table.h"

namespace kelvara::zezizav {

// The lists and what the sentry's threads share about them.
struct SentryLists {
    explicit SentryLists(const ZezizavConfig& cfg);
    ~SentryLists();

    lists::ListSet set;  // white, temporary and black list
    // Folders whose new executables are left alone; replaced under the
    // new-files stage's lock.
    lists::IgnoreList ignore;
    // Files whose checksum or executable test failed, retried by the
    // new-files stage; the watch threads pass over changes to the files
    // listed.
    lists::FileErrorQueue fileErrors;
    // Mirrors of the index states for threads that only look; written by
    // whoever loads or closes an index, after it.
    std::atomic<int> whiteLoaded{0};
    std::atomic<int> blackLoaded{0};
    std::atomic<int> altLoaded{0};
    // Keep list work back while the agent replaces the list or loads it.
    std::function<bool()> copyInProgress;  // the list copy watch's mark (set with the context)
    std::atomic<int> loadInProgress{0};    // the agent's load command runs
    // The quarantine folder's numbers (counted once when it is first made
    // ready) and root's holding folders (made on first use).
    std::mutex quarantineLock;
    std::shared_ptr<quarantine::QuarantineNumbers> quarantineNumbers;
    std::shared_ptr<quarantine::HoldingPlaces> holdingPlaces;
};

// The quarantine settings the stages are handed: the folder beside the
// installation, over the drives of the table, with the lists' numbers and
// holding folders.
class QuarantineSettings {
public:
    QuarantineSettings(const ZezizavConfig& cfg, SentryLists& lists, const DriveInfoTable& drives)
        : cfg_(cfg), lists_(lists), drives_(drives) {}

    quarantine::QuarantineConfig Config() const;
    // Creates the quarantine folder when missing and sets the next number.
    // False when the folder cannot be created.
    bool CreateFolder() const;

private:
    const ZezizavConfig& cfg_;
    SentryLists& lists_;
    const DriveInfoTable& drives_;
};

}  // namespace kelvara::zezizav

#include <atomic>
#include <string>
#include <string_view>


// Creates the list mutexes; call once before any thread starts. False when
// a list mutex cannot be created.
bool InitSentryLists(kelvara::zezizav::SentryLists& lists);

// Mirrors the index states into the flags that threads read.
void SyncListIndexFlags(kelvara::zezizav::SentryLists& lists);

// The index load sequence (stand-alone set-up, the agent's load command):
// takes the three list mutexes in list order, loads the white list, resolves
// and loads the black list, loads the temporary list. 0 when the white or
// black list cannot be loaded (the sentry then stops), else 1.
int LoadListIndexes(kelvara::zezizav::SentryLists& lists);
