#include "component_links/list_copy_watch.h"

#include <optional>
#include <stop_token>
#include <system_error>

#include "support/ItQPX_Logging.h"

namespace kelvara {

using lists::ListSet;

bool ListCopyWatch::Start() {
    if (thread_.joinable()) return true;
    try {
        thread_ = std::jthread([this](std::stop_token stop) {
            // Shutdown ends the wait at once.
            const std::stop_callback wake(stop, [this] { agent_.WakeListCopyWaiter(); });
            while (!stop.stop_requested()) {
                Turn(stop);
                if (!stop.stop_requested()) agent_.WaitListCopyChange(copyInProgress_.load());
            }
        });
    } catch (const std::system_error&) {
        return false;
    }
    return true;
}

void ListCopyWatch::Stop() {
    if (!thread_.joinable()) return;
    thread_.request_stop();
    thread_.join();
}

void ListCopyWatch::Log(const char* text) const {
    ItUpdateQPXLog(logSource_, "SetWhiteListCopyThreadFunc", text, QPX_LOG_DEBUG);
}

void ListCopyWatch::Turn(std::stop_token stop) {
    const std::lock_guard turn(turnMu_);
    const std::optional<bool> held = agent_.ListCopyInProgress();
    if (!held) return;  // not linked
    if (!*held) {
        if (copyInProgress_.exchange(false)) Log("g_AgentWhiteListCopyInProgress was reset to FALSE.");
        return;
    }
    if (copyInProgress_.exchange(true)) return;
    Log("g_AgentWhiteListCopyInProgress was set to TRUE.");
    agent_.HoldListClosed(
        [this] {
            // A program without a temporary list has no mutex for it: that lock is empty.
            ListSet::Lock white(lists_.mutex(ListSet::Which::White));
            ListSet::Lock alt(lists_.mutex(ListSet::Which::Alt));
            lists_.CloseDownWhiteListObjects();
            if (afterClose_) afterClose_();
        },
        stop);
}

}  // namespace kelvara
