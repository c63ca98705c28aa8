// The drive table and one directory watch thread per fixed drive. A watch
// thread turns the platform's change records into batches of candidate paths
// (files added, written or renamed into place), drops what never needs a
// decision, and hands each batch to the main loop through the watch queue;
// while the queue has no room for it, batches wait in the thread's busy
// buffer and the thread cache "./MSTHBUFF.txt", which is moved into
// "./MSTHBUFF_CPY.txt" for the main loop.
//
// A batch text (busy buffer, cache) is a time stamp, "|", and its paths in
// record path encoding, each followed by "|". Whether a path is an
// executable is the main loop's question.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "channels/local_channels.h"
#include "clients/dorvzezizavazorov_consumer/drive_table.h"
#include "clients/dorvzezizavazorov_consumer/hand_off_queue.h"
#include "clients/dorvzezizavazorov_consumer/zezizav_config.h"
#include "platform/directory_watch.h"
#include "platform/drives.h"
#include "support/worker_thread.h"

namespace kelvara::sentry {
class WorkJournal;
}

// The drive table and the watch threads, one per fixed drive.
struct DriveWatches {
    DriveWatches();

    DriveInfoTable table;
    int started = 0;  // threads started, from the front
    // A thread ended because reading changes failed.
    std::atomic<int> readFailed{0};
    // The watch of each running thread, so a stop can wake its blocked read.
    std::mutex registryLock;
    std::array<std::shared_ptr<plat::DirectoryWatch>, kMaxDrives> watches;
    // Folders whose walk an earlier run left unfinished (set before the
    // threads start): each thread walks those of its drive again.
    std::vector<std::string> walksToTakeUp;
    // One thread per fixed drive; its run flag is 1 while it runs (cleared by
    // the thread when it ends). Last, so the threads end before the rest goes.
    std::array<kelvara::WorkerThread, kMaxDrives> threads;
};

// What the watch threads ask of the rest of the sentry: whether a batch may
// be handed over now, and which paths they pass over.
class WatchView {
public:
    virtual ~WatchView() = default;
    // False while nothing may be handed over (no list at all).
    virtual bool HandOverAllowed() const = 0;
    // Whether `name`, directly in drive root `root`, is root's holding folder
    // there (known by its identity, never by its name).
    virtual bool HoldingFolder(const std::string& root, std::string_view name) const = 0;
    // Whether the file waits for its failed checksum or executable test to be
    // tried again: its changes are passed over meanwhile.
    virtual bool RetryWaits(const std::string& path) const = 0;
};

// Where the watch threads hand their batches.
struct WatchOutput {
    HandOffQueue<FileItem>& queue;     // to the new-files stage
    kelvara::WakeSignal& taker;        // the new-files stage, told of a filled thread cache
    kelvara::ChannelMutex& cache;      // guards the thread cache
    kelvara::ChannelMutex& cacheCopy;  // guards the thread cache's copy
};

// What the watch threads are handed; its maker keeps it while they run.
struct WatchLinks {
    const kelvara::zezizav::ZezizavConfig& config;
    DriveWatches& drives;
    const WatchView& view;
    kelvara::sentry::WorkJournal& journal;
    WatchOutput output;
    // The program's registry of its threads: each watch thread starts there,
    // so the program's stop ends it too.
    kelvara::WorkerThreads& threads;
};

// File identity used to tell a repeated report from a new write.
struct FileStamp {
    bool exists = false;
    dev_t dev = 0;
    ino_t ino = 0;
    std::int64_t size = 0;
    std::int64_t mtimeNs = 0;
    std::int64_t ctimeNs = 0;  // carried on with the file, not compared
    bool operator==(const FileStamp& o) const {
        return exists == o.exists && dev == o.dev && ino == o.ino && size == o.size && mtimeNs == o.mtimeNs;
    }
};

// The per-drive part of a watch thread: exclusions, duplicate folding and the
// hand-over. Used by one thread.
class DriveWatcher {
public:
    // root: the drive root ("/mnt/data/"); own files are those of the
    // configured installation; the links outlive the watcher.
    DriveWatcher(const WatchLinks& links, std::string root);

    // Adds the candidates among one read's records to the current batch, up
    // to one piece; the records past it wait.
    void CollectChanges(const std::vector<plat::FileNotifyInformation>& records);
    // Fills the batch up to one piece from the records that wait, once the
    // watch queue is empty (what was handed before has been taken).
    void CollectWaiting();
    // Hands the batch to the main loop, keeps it while the main loop is busy,
    // or drops it while nothing may be handed over; also flushes kept batches
    // to the thread cache once a pass brings nothing new.
    void FinishPass();

    // A pass hands on at most this many files; the records past them follow
    // in pieces of that size, each once the watch queue is empty, behind the
    // records of later reads. Waiting records are not noted in the work
    // journal yet: like records still in the kernel's queue, a kill loses them.
    static constexpr std::size_t kPieceFiles = 250;

    const std::vector<std::string>& allChanges() const { return all_; }
    const std::string& busyChangeBuf() const { return busy_; }
    bool piecesWaiting() const { return !waiting_.empty(); }
    // Files found by walking a folder that appeared wait behind the records
    // of later reads; the walk goes on while less than a piece waits.
    void CollectWalked(std::vector<plat::FileNotifyInformation>& walked);
    bool roomForWalked() const { return waiting_.size() < kPieceFiles; }
    // Notes in the work journal the walks the watch began (folders relative
    // to the root), and retires them all once the watch walks nothing and
    // no walked file waits: every file they found is noted as seen by then.
    void NoteWalks(const std::vector<std::string>& begun, bool walking);
    const std::string& root() const { return root_; }

private:
    void Collect(const plat::FileNotifyInformation& record);
    bool Excluded(const std::string& path) const;
    bool ExcludedSystemFolder(const std::string& path) const;
    void WriteThreadBufferToCache();
    void MergeThreadCache();
    static std::string BatchText(const std::vector<FileItem>& batch);

    const WatchLinks& links_;
    const kelvara::zezizav::ZezizavConfig& cfg_;
    std::string root_;
    std::unordered_set<std::string> ownFiles_;     // compared whole
    std::vector<std::string> all_;                 // AllChanges: raw paths of this pass
    std::unordered_set<std::string> allSet_;
    std::unordered_map<std::string, FileStamp> pending_;  // stamps of this pass's items
    std::unordered_map<std::string, FileStamp> last_;     // LastChanges: the last batch handed over
    std::string busy_;                                    // BusyChangeBuf
    std::deque<plat::FileNotifyInformation> waiting_;     // records past the current piece
    bool freshWentAlone_ = false;                         // the last pass left the waiting piece out
    std::vector<std::string> walks_;                      // folders noted as being walked
};

// Thread body for the drive at `root`, using the run flag of thread `index`,
// which the starter sets to 1 beforehand: registers the watch, proves the
// drive writable with a scratch file, then runs passes until the flag is
// cleared or reading fails. Clears its flag when it ends.
void DirectoryWatchThreadFunc(const WatchLinks& links, int index, std::string root,
                              plat::WatchBackend backend = plat::WatchBackend::Auto);

// Starts one watch thread per fixed drive of the table, in table order.
// False when a thread could not be started (its flags are then cleared).
bool StartDriveWatchThreads(const WatchLinks& links, plat::WatchBackend backend = plat::WatchBackend::Auto);
// Clears every run flag, wakes every blocked read and joins the threads.
void StopDriveWatchThreads(DriveWatches& drives);
// The main loop took a batch: a watch thread holding changes back for it
// passes them on now instead of after its flush period.
void WakeDriveWatchThreads(DriveWatches& drives);
// Index of a started watch thread that has ended, or -1 while all run.
int EndedDriveWatchThread(DriveWatches& drives);
// Main loop: false once a watch thread has ended, after telling a linked
// agent "FILE_SYS_CHANGE_READ_FAIL" on its report channel when reading
// changes failed.
bool CheckDriveWatchThreads(DriveWatches& drives, const std::atomic<int>& agentConnected, kelvara::SlotChannel& reports);
