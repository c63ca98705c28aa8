// The driver proper: reporting state, the record queue, the named event and
// the two control requests. Transport-free, so it runs in-process in tests.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "driver/event_queue.h"
#include "platform/device_control.h"

namespace spawnmon {

struct IoResult {
    plat::NTSTATUS status = plat::STATUS_UNSUCCESSFUL;
    std::vector<std::uint8_t> output;  // its size is the information count
};

class Driver {
public:
    // processEvent: the notification event pulsed for every record (may be
    // null in tests that only read).
    Driver(std::size_t queueCapacity, plat::Handle processEvent);

    // Called by the event source for every process creation and termination.
    // Dropped while reporting is off.
    void ProcessCallback(std::uint32_t parentId, std::uint32_t processId, bool create);

    IoResult DispatchIoctl(plat::DWORD code, std::span<const std::uint8_t> input,
                           plat::DWORD outCapacity);

    bool Reporting() const { return reporting_.load(std::memory_order_acquire); }

    // What switching reporting on and off does besides the flag: starting
    // and stopping the event source. A start that fails fails the request.
    void SetReportingHooks(std::function<bool()> begin, std::function<void()> end) {
        begin_ = std::move(begin);
        end_ = std::move(end);
    }
    // Switches reporting off, as a stop request does (no client is left to
    // read). False when it was off.
    bool StopReporting();

    // Counts events the kernel dropped before they reached us.
    void CountOverrun() { queue_.CountOverrun(); }

    // Pulses again while records wait unread, for a reader that was not
    // waiting when their own pulse came.
    void PulseIfBacklog();

    // Called (from the source's thread) when a record lands in an empty queue.
    void SetBacklogNotifier(std::function<void()> notify) { notify_ = std::move(notify); }

    const EventQueue& Queue() const { return queue_; }

private:
    plat::NTSTATUS ActivateMonitoringHanlder(std::span<const std::uint8_t> input);

    EventQueue queue_;
    plat::Handle event_;
    std::atomic<bool> reporting_{false};
    std::function<void()> notify_;
    std::function<bool()> begin_;
    std::function<void()> end_;
};

}  // namespace spawnmon
