/*
 * Compares each reading of the drive table with the one before, examines the removable drives
 * whose identity is new, and passes their records through a bounded queue to whoever calls
 * TakeAll. Run keeps the known identities and the table in local variables, so the queue and the
 * atomic running_ flag are what it shares with other threads. A stop request reaches it in each
 * place it can block: the change notice, the pause, the walk and a full queue.
 */
#include "clients/dorvzezizavazorov_devicewatch_consumer/drive_poll.h"

#include <algorithm>

#include "channels/timestamp.h"
#include "clients/dorvzezizavazorov_devicewatch_consumer/dw_config.h"
#include "platform/drives.h"

namespace kelvara::devicewatch {

bool RecordQueue::Push(DriveRecord record, std::stop_token stop) {
    std::unique_lock<std::mutex> lock(m_);
    // The wait returns the predicate's value, so with room free a record still goes in after a
    // stop request; false means the queue was full when the stop came.
    if (!roomFreed_.wait(lock, stop, [&] { return q_.size() < capacity_; })) return false;
    q_.push_back(std::move(record));
    peak_ = std::max(peak_, q_.size());
    return true;
}

std::vector<DriveRecord> RecordQueue::TakeAll() {
    std::vector<DriveRecord> out;
    {
        std::lock_guard<std::mutex> lock(m_);
        out.assign(std::make_move_iterator(q_.begin()), std::make_move_iterator(q_.end()));
        // Moving leaves empty shells behind in the deque; without the clear they would still count
        // against the capacity.
        q_.clear();
    }
    roomFreed_.notify_all();
    return out;
}

std::size_t RecordQueue::peak() const {
    std::lock_guard<std::mutex> lock(m_);
    return peak_;
}

std::vector<_driveInfo> NewlyInserted(const DriveInfoTable& table, std::vector<DriveIdentity>& known) {
    std::vector<_driveInfo> fresh;
    std::vector<DriveIdentity> now;
    for (const _driveInfo& e : table) {
        if (e.driveType != drive_removable) continue;
        now.push_back(e.identity);
        if (std::find(known.begin(), known.end(), e.identity) == known.end()) fresh.push_back(e);
    }
    // Replaced, not merged: with A known and A, B in the table, B is fresh and both become known;
    // once A is gone it is forgotten and counts as new on its return.
    known = std::move(now);
    return fresh;
}

bool DrivePoll::Start() {
    if (thread_.started()) return true;
    // Set before the thread exists, because Run clears it on its way out; setting it afterwards
    // could overwrite the false of a thread that had already ended.
    running_ = true;
    if (!thread_.Start("usb-poll", [this] { Run(thread_.stopToken()); })) {
        running_ = false;
        return false;
    }
    return true;
}

void DrivePoll::Stop() { thread_.Stop(); }

void DrivePoll::Run(std::stop_token stop) {
    std::vector<DriveIdentity> known;
    DriveInfoTable table;
    // Opened before the first pass, so no change after it goes unseen.
    plat::DriveTableNotice notice;
    // Declared after the notice and so destroyed before it, which keeps the callback from touching
    // a dead object.
    const std::stop_callback wake(stop, [&notice] { notice.Interrupt(); });
    bool changed = true;  // the first pass finds the drives already there
    while (!stop.stop_requested()) {
        // Between passes the table is read again only once it may have changed.
        while (!changed && !stop.stop_requested())
            changed = notice.Wait(-1) == plat::DriveTableNotice::Wake::Changed;
        // The pause follows the change, so further changes during it are covered by the same
        // reading.
        thread_.WaitForWake(period_);
        if (stop.stop_requested()) break;
        changed = false;
        GetWindowsDriveInfo_runtime(table);
        for (const _driveInfo& drive : NewlyInserted(table, known)) {
            Log("USBWatchThreadFunc", "USB_DRIVE_INSERTED|" + drive.driveLetter + "|");
            DriveRecord record = ExamineDrive(drive.driveLetter, LocalTimestamp(), stop);
            // A record whose walk was cut short by a stop is not queued. The break leaves the
            // inner loop; the outer condition then ends the thread's work.
            if (stop.stop_requested() || !out_.Push(std::move(record), stop)) break;
        }
    }
    running_ = false;
}

}  // namespace kelvara::devicewatch
