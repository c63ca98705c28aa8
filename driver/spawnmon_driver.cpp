#include "driver/spawnmon_driver.h"

#include "driver/spawnmon_interface.h"
#include "platform/kernel_objects.h"

namespace spawnmon {

Driver::Driver(std::size_t queueCapacity, plat::Handle processEvent)
    : queue_(queueCapacity), event_(processEvent) {}

void Driver::ProcessCallback(std::uint32_t parentId, std::uint32_t processId, bool create) {
    if (!Reporting()) return;
    const bool wasEmpty = queue_.Push({parentId, processId, static_cast<std::uint8_t>(create ? 1 : 0)});
    if (event_) plat::PulseEvent(event_);
    if (wasEmpty && notify_) notify_();
}

void Driver::PulseIfBacklog() {
    if (event_ && queue_.Unread() > 0) plat::PulseEvent(event_);
}

plat::NTSTATUS Driver::ActivateMonitoringHanlder(std::span<const std::uint8_t> input) {
    if (input.empty()) return plat::STATUS_UNSUCCESSFUL;
    const bool on = input[0] != 0;
    bool expected = !on;
    // Asking for the state already in force changes nothing.
    if (!reporting_.compare_exchange_strong(expected, on, std::memory_order_acq_rel))
        return plat::STATUS_UNSUCCESSFUL;
    return plat::STATUS_SUCCESS;
}

IoResult Driver::DispatchIoctl(plat::DWORD code, std::span<const std::uint8_t> input,
                               plat::DWORD outCapacity) {
    IoResult r;
    switch (code) {
        case IOCTL_ACTIVATE:
            r.status = ActivateMonitoringHanlder(input);
            break;
        case IOCTL_READ_EVENT:
            if (outCapacity >= kCallbackInfoSize) {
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
