/*
 * Takes process events from the source's thread into a queue and hands them to a reader on
 * request. ProcessCallback pushes a record and pulses the event; DispatchIoctl switches reporting
 * or moves queued records into a reply. The reporting_ flag bounds a session: it goes up last,
 * after the source runs and the queue is cleared, and comes down first, so events arriving outside
 * a session are dropped.
 */
#include "driver/spawnmon_driver.h"

#include <algorithm>

#include "driver/spawnmon_interface.h"
#include "platform/kernel_objects.h"

namespace spawnmon {

Driver::Driver(std::size_t queueCapacity, plat::Handle processEvent)
    : queue_(queueCapacity), event_(processEvent) {}

void Driver::ProcessCallback(std::uint32_t parentId, std::uint32_t processId, bool create) {
    if (!Reporting()) return;
    const bool wasEmpty = queue_.Push({parentId, processId, static_cast<std::uint8_t>(create ? 1 : 0)});
    if (event_) plat::PulseEvent(event_);
    // Only the first record into an empty queue notifies; later ones join a backlog already
    // announced.
    if (wasEmpty && notify_) notify_();
}

void Driver::PulseIfBacklog() {
    if (event_ && queue_.Unread() > 0) plat::PulseEvent(event_);
}

plat::NTSTATUS Driver::ActivateMonitoringHanlder(std::span<const std::uint8_t> input) {
    if (input.empty()) return plat::STATUS_UNSUCCESSFUL;
    const bool on = input[0] != 0;
    // Asking for the state already in force changes nothing.
    if (on == Reporting()) return plat::STATUS_UNSUCCESSFUL;
    if (!on) {
        StopReporting();
        return plat::STATUS_SUCCESS;
    }
    // Without a hook the start counts as done; a failing hook leaves the flag off and the queue
    // untouched.
    if (begin_ && !begin_()) return plat::STATUS_UNSUCCESSFUL;
    // A new session starts empty: records of an earlier one name pids that
    // may belong to other processes by now.
    queue_.Clear();
    reporting_.store(true, std::memory_order_release);
    return plat::STATUS_SUCCESS;
}

bool Driver::StopReporting() {
    // The exchange lets one caller through when two stop at once, so end_ runs once per session.
    if (!reporting_.exchange(false, std::memory_order_acq_rel)) return false;
    if (end_) end_();
    queue_.Clear();
    return true;
}

IoResult Driver::DispatchIoctl(plat::DWORD code, std::span<const std::uint8_t> input,
                               plat::DWORD outCapacity) {
    IoResult r;
    switch (code) {
        case IOCTL_ACTIVATE:
            r.status = ActivateMonitoringHanlder(input);
            break;
        case IOCTL_READ_EVENT:
            if (outCapacity >= kSequencedRecordSize) {
                // As many as fit in the caller's buffer and in one reply.
                std::size_t room =
                    std::min<std::size_t>(outCapacity, plat::devwire::kMaxMessage - plat::devwire::kReplyHeader) /
                    kSequencedRecordSize;
                r.output.reserve(room * kSequencedRecordSize);
                // With none unread, only the last record again.
                if (queue_.Unread() == 0) room = 1;
                // With room 3 and two unread, the third pass finds none and the reply is 40 bytes.
                // The first pass reads even when none is unread.
                for (std::size_t i = 0; i < room && (i == 0 || queue_.Unread() > 0); ++i) {
                    std::uint64_t sequence = 0;
                    const auto bytes = EncodeCallbackInfo(queue_.Read(&sequence));
                    const std::size_t at = r.output.size();
                    r.output.resize(at + kSequencedRecordSize);
                    std::copy(bytes.begin(), bytes.end(), r.output.begin() + static_cast<std::ptrdiff_t>(at));
                    // Low word first: sequence 0x100000002 gives 2 at offset 12 of the record and
                    // 1 at offset 16.
                    plat::devwire::PutU32(r.output.data() + at + kCallbackInfoSize, static_cast<std::uint32_t>(sequence));
                    plat::devwire::PutU32(r.output.data() + at + kCallbackInfoSize + 4,
                                          static_cast<std::uint32_t>(sequence >> 32));
                }
                r.status = plat::STATUS_SUCCESS;
            } else if (outCapacity >= kCallbackInfoSize) {
                // A buffer of 12 to 19 bytes gets one record without its sequence number; a
                // smaller one fails with the default status.
                const auto bytes = EncodeCallbackInfo(queue_.Read());
                r.output.assign(bytes.begin(), bytes.end());
                r.status = plat::STATUS_SUCCESS;
            }
            break;
        default:
            break;
    }
    return r;
}

}  // namespace spawnmon
