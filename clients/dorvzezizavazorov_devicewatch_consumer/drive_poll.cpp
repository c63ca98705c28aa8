#include "clients/dorvzezizavazorov_devicewatch_consumer/drive_poll.h"

#include <algorithm>
#include <system_error>

#include "channels/timestamp.h"
#include "clients/dorvzezizavazorov_devicewatch_consumer/dw_config.h"
#include "platform/drives.h"

namespace kelvara::devicewatch {

bool RecordQueue::Push(DriveRecord record, std::stop_token stop) {
    std::unique_lock<std::mutex> lock(m_);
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
    known = std::move(now);
    return fresh;
}

bool DrivePoll::Start() {
    if (thread_.joinable()) return true;
    running_ = true;
    try {
        thread_ = std::jthread([this](std::stop_token stop) { Run(stop); });
    } catch (const std::system_error&) {
        running_ = false;
        return false;
    }
    return true;
}

void DrivePoll::Stop() {
    if (!thread_.joinable()) return;
    thread_.request_stop();
    thread_.join();
}

void DrivePoll::Run(std::stop_token stop) {
    std::vector<DriveIdentity> known;
    DriveInfoTable table;
    std::mutex m;
    std::condition_variable_any cv;
    // Opened before the first pass, so no change after it goes unseen.
    plat::DriveTableNotice notice;
    const std::stop_callback wake(stop, [&notice] { notice.Interrupt(); });
    bool changed = true;  // the first pass finds the drives already there
    while (!stop.stop_requested()) {
        // Between passes the table is read again only once it may have changed.
        while (!changed && !stop.stop_requested())
            changed = notice.Wait(-1) == plat::DriveTableNotice::Wake::Changed;
        {
            std::unique_lock<std::mutex> lock(m);
            if (cv.wait_for(lock, stop, period_, [] { return false; })) break;
        }
        if (stop.stop_requested()) break;
        changed = false;
        GetWindowsDriveInfo_runtime(table);
        for (const _driveInfo& drive : NewlyInserted(table, known)) {
            Log("USBWatchThreadFunc", "USB_DRIVE_INSERTED|" + drive.driveLetter + "|");
            DriveRecord record = ExamineDrive(drive.driveLetter, LocalTimestamp(), stop);
            if (stop.stop_requested() || !out_.Push(std::move(record), stop)) break;
        }
    }
    running_ = false;
}

}  // namespace kelvara::devicewatch
