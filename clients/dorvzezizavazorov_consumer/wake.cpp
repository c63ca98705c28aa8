#include "clients/dorvzezizavazorov_consumer/wake.h"

#include "platform/clock.h"
#include "platform/kernel_objects.h"

namespace {

// Auto-reset, private to the process; one per target, made on first use.
plat::Handle EventOf(WakeTarget target) {
    static const plat::Handle mainLoop = plat::CreateEvent(nullptr, plat::FALSE, plat::FALSE, nullptr);
    static const plat::Handle checksumThread = plat::CreateEvent(nullptr, plat::FALSE, plat::FALSE, nullptr);
    static const plat::Handle newFilesThread = plat::CreateEvent(nullptr, plat::FALSE, plat::FALSE, nullptr);
    switch (target) {
    case WakeTarget::MainLoop: return mainLoop;
    case WakeTarget::ChecksumThread: return checksumThread;
    case WakeTarget::NewFilesThread: return newFilesThread;
    }
    return mainLoop;
}

}  // namespace

void Wake(WakeTarget target) { plat::SetEvent(EventOf(target)); }

bool WaitForWake(WakeTarget target, plat::DWORD ms) {
    const plat::Handle h = EventOf(target);
    if (!h) {
        plat::Sleep(ms);
        return false;
    }
    return plat::WaitForSingleObject(h, ms) == plat::WAIT_OBJECT_0;
}

bool WaitForWake(WakeTarget target, std::chrono::milliseconds ms) {
    return WaitForWake(target, static_cast<plat::DWORD>(ms.count() < 0 ? 0 : ms.count()));
}
