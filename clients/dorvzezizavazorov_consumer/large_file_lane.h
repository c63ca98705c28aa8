// Large files are hashed aside, on a thread of their own, so that one of them
// (a sparse file of many gigabytes, say) never holds up the files behind it.
// A file that someone holds open for writing is not read: the look counts
// as unstable at once. A read is stable when the content did not change while
// it ran (the same size and modification time after it as before it); a
// change of status alone (mode, links) is no change of content. After a few
// unstable looks the file is decided on the bytes read, so no one keeps a
// large file unjudged by touching it or holding it open; the file then goes
// to the main loop with that checksum, past the checksum wait thread, marked
// unsettled. An unstable file is looked at again a second later, behind the
// others, and the lane takes the files of another owner than the one it just
// read first: one user's held files never hold up another's.
#pragma once

#include <sys/types.h>

#include <map>
#include <optional>
#include <string>
#include <utility>

#include "checksum_cache/checksum_cache.h"
#include "clients/dorvzezizavazorov_consumer/drive_table.h"
#include "clients/dorvzezizavazorov_consumer/hand_off_queue.h"
#include "clients/dorvzezizavazorov_consumer/once_notes.h"
#include "clients/dorvzezizavazorov_consumer/work_journal.h"
#include "lists/file_error_queue.h"
#include "support/worker_thread.h"

// What the lane is handed.
struct LargeFileLinks {
    const DriveInfoTable& drives;
    kelvara::sentry::WorkJournal& journal;
    kelvara::ChecksumCache& checksums;
    kelvara::lists::FileErrorQueue& fileErrors;
    // Paths a decision found gone: their next sighting goes on.
    kelvara::zezizav::OnceNotes<std::string>& foundGone;
    // Files decided on the bytes read once their looks reached the bound.
    kelvara::zezizav::OnceNotes<std::pair<std::string, std::string>>& unsettled;
    // To the main loop, past the checksum wait thread.
    HandOffQueue<FileItem>& toMain;
};

class LargeFileLane : public kelvara::AsideQueue<FileItem> {
public:
    explicit LargeFileLane(LargeFileLinks links) : links_(links) {}
    ~LargeFileLane() override { Stop(); }

    bool Start() {
        return AsideThread::Start("sentry-bighash", [this] { Run(); });
    }

    // Looks at one file that may be unstable before it is decided anyway.
    static constexpr int kUnstableReads = 5;

    // A file of `owner` to hash.
    void Add(FileItem item, uid_t owner);
    // A file that grew to the size of a large file goes to the lane: true
    // when it went there.
    bool AddIfLarge(const std::string& fts, const std::string& path);

private:
    using Clock = std::chrono::steady_clock;
    // A file the lane looked at before, under lock_.
    struct Looked {
        int unstable = 0;
        Clock::time_point next{};
        uid_t owner = 0;
    };

    std::optional<FileItem> PickLocked(Clock::time_point now, Clock::time_point* earliest);
    void Run();
    bool BoundReached(const std::string& path, uid_t owner);
    bool Judge(FileItem& item);

    std::map<std::string, std::pair<std::string, FileIdentity>> handedOver_;  // lane thread only
    std::map<std::string, Looked> looked_;                                    // under lock_
    std::optional<uid_t> lastOwner_;                                          // lane thread only
    LargeFileLinks links_;
};
