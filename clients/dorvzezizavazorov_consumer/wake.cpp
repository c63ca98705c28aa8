#include "clients/dorvzezizavazorov_consumer/wake.h"

#include <condition_variable>
#include <mutex>

namespace {

// Auto-reset, private to the process. A plain condition wait rather than an
// event of the platform layer: that one watches its word for a while before
// it sleeps, which pays off for a peer across a channel but is wasted on an
// idle wait that mostly runs out.
struct WakeSlot {
    std::mutex lock;
    std::condition_variable woken;
    bool pending = false;
};

WakeSlot& SlotOf(WakeTarget target) {
    static WakeSlot slots[3];
    switch (target) {
        case WakeTarget::MainLoop: return slots[0];
        case WakeTarget::ChecksumThread: return slots[1];
        case WakeTarget::NewFilesThread: return slots[2];
    }
    return slots[0];
}

}  // namespace

void Wake(WakeTarget target) {
    WakeSlot& s = SlotOf(target);
    {
        std::lock_guard<std::mutex> g(s.lock);
        s.pending = true;
    }
    s.woken.notify_one();
}

bool WaitForWake(WakeTarget target, plat::DWORD ms) {
    WakeSlot& s = SlotOf(target);
    std::unique_lock<std::mutex> g(s.lock);
    if (ms == plat::INFINITE)
        s.woken.wait(g, [&] { return s.pending; });
    else if (!s.woken.wait_for(g, std::chrono::milliseconds(ms), [&] { return s.pending; }))
        return false;
    s.pending = false;
    return true;
}

bool WaitForWake(WakeTarget target, std::chrono::milliseconds ms) {
    return WaitForWake(target, static_cast<plat::DWORD>(ms.count() < 0 ? 0 : ms.count()));
}
