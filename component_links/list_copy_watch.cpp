/*
 * Alternates between one look at the list copy mutex and a sleep in the agent link until something
 * changes. The copy mark carries state between turns: it singles out the first look that finds the
 * mutex held, which closes the lists, and it picks how long the next sleep may last.
 */
#include "component_links/list_copy_watch.h"

#include <optional>
#include <stop_token>

#include "support/ItQPX_Logging.h"

namespace kelvara {

using lists::ListSet;

bool ListCopyWatch::Start() {
    return thread_.Start("list-copy", [this] {
        const std::stop_token stop = thread_.stopToken();
        while (thread_.running()) {
            Turn(stop);
            if (thread_.running()) agent_.WaitListCopyChange(copyInProgress_.load());
        }
    });
}

void ListCopyWatch::Stop() { thread_.Stop(); }

void ListCopyWatch::Log(const char* text) const {
    ItUpdateQPXLog(logSource_, "SetWhiteListCopyThreadFunc", text, QPX_LOG_DEBUG);
}

void ListCopyWatch::Turn(std::stop_token stop) {
    const std::lock_guard turn(turnMu_);
    const std::optional<bool> held = agent_.ListCopyInProgress();
    // The mark keeps its value while unlinked, so a copy seen before the link went stays marked
    // until a linked turn finds the mutex free.
    if (!held) return;  // not linked
    if (!*held) {
        if (copyInProgress_.exchange(false)) Log("g_AgentWhiteListCopyInProgress was reset to FALSE.");
        return;
    }
    // Marked before the wait for the list closed mutex, so a reader of the mark sees the copy even
    // while the lists are still open.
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
