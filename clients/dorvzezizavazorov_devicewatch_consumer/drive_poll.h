// The drive poll: one reading of the drive table 500 ms after the last, but
// only once the table may have changed (the mount table's change notice, or
// the drive table file's); each removable drive that was not there in the
// previous pass is examined and its record
// handed to the main loop. A drive is known by its identity, so a drive
// that only moves to another slot of the compact table (because another
// drive came or went before it) is not reported again; one that was removed
// and inserted again is.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <stop_token>
#include <system_error>
#include <vector>

#include "clients/dorvzezizavazorov_devicewatch_consumer/drive_scan.h"
#include "clients/dorvzezizavazorov_devicewatch_consumer/drive_table.h"
#include "support/worker_thread.h"

namespace kelvara::devicewatch {

// Finished drive records from the poll thread to the main loop, oldest
// first. Bounded: a full queue makes the poll wait, it never drops.
class RecordQueue {
public:
    explicit RecordQueue(std::size_t capacity = 32) : capacity_(capacity) {}
    // False when a stop was requested before there was room.
    bool Push(DriveRecord record, std::stop_token stop);
    std::vector<DriveRecord> TakeAll();
    std::size_t peak() const;

private:
    mutable std::mutex m_;
    std::condition_variable_any roomFreed_;
    std::deque<DriveRecord> q_;
    std::size_t capacity_;
    std::size_t peak_ = 0;
};

// The removable drives of a table that are not among `known`, in table
// order; `known` becomes the table's removable drives.
std::vector<_driveInfo> NewlyInserted(const DriveInfoTable& table, std::vector<DriveIdentity>& known);

class DrivePoll {
public:
    explicit DrivePoll(RecordQueue& out, std::chrono::milliseconds period = std::chrono::milliseconds(500))
        : out_(out), period_(period) {}
    ~DrivePoll() { Stop(); }
    DrivePoll(const DrivePoll&) = delete;
    DrivePoll& operator=(const DrivePoll&) = delete;

    // USBWatchThreadFunc; false when the thread cannot be started (error()
    // says why).
    bool Start();
    void Stop();
    std::error_code error() const { return thread_.error(); }
    // g_thread_state: true from Start until the thread has ended.
    bool Running() const { return running_; }

private:
    void Run(std::stop_token stop);

    RecordQueue& out_;
    std::chrono::milliseconds period_;
    std::atomic<bool> running_{false};
    WorkerThread thread_;
};

}  // namespace kelvara::devicewatch
