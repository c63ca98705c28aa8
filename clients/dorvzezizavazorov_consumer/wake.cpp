#include "clients/dorvzezizavazorov_consumer/wake.h"

#include "platform/clock.h"
#include "platform/kernel_objects.h"

namespace {

// Auto-reset, private to the process; one per target, made on first use.
plat::Handle EventOf(WakeTarget target) {
    static const plat::Handle mainLoop = plat::CreateEvent(nullptr, plat::FALSE, plat::FALSE, nullptr);
    static const plat::Handle checksumThread = plat::CreateEvent(nullptr, plat::FALSE, plat::FALSE, nullptr);
    static const plat::Handle listCopyWatch = plat::CreateEvent(nullptr, plat::FALSE, plat::FALSE, nullptr);
    switch (target) {
        case WakeTarget::MainLoop: return mainLoop;
        case WakeTarget::ChecksumThread: return checksumThread;
        case WakeTarget::ListCopyWatch: return listCopyWatch;
    }
    return nullptr;
}

}  // namespace

void Wake(WakeTarget target) { plat::SetEvent(EventOf(target)); }

bool WaitForWake(WakeTarget target, plat::DWORD ms) {
    const plat::Handle h = EventOf(target);
    if (!h) {
        // Without an event, a bounded sleep stands in, so that a caller's
        // endless wait still comes back to look at its stop flag.
        plat::Sleep(ms < 200 ? ms : 200);
        return false;
    }
    return plat::WaitForSingleObject(h, ms) == plat::WAIT_OBJECT_0;
}

bool WaitForWake(WakeTarget target, std::chrono::milliseconds ms) {
    return WaitForWake(target, static_cast<plat::DWORD>(ms.count() < 0 ? 0 : ms.count()));
}
