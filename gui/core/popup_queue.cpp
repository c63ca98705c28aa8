/*
 * Producers append records under mutex_ and signal wake_; Run, on the worker thread, sleeps on
 * that condition, removes the front record and hands it to the show callback with the mutex
 * released. Its waits also look at the worker's run flag, so a stop cuts short both the wait for a
 * record and the pause between boxes. The constructor ties the worker's wake hook to wake_, which
 * is how a stop reaches a sleeping Run.
 */
#include "gui/core/popup_queue.h"

#include "channels/timestamp.h"
#include "support/ItQPX_Logging.h"

namespace kelvara::gui {

namespace {
constexpr const char* kSrc = "KelvaraComm";
}

void PopupQueue::QueueMessagePopup(std::string text, bool disableAutoUpdateOnClose) {
    if (text.empty()) return;
    MessagePopupRecord r;
    r.fts = LocalTimestamp();
    r.message = std::move(text);
    r.disableAutoUpdateOnClose = disableAutoUpdateOnClose;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        queue_.push_back(std::move(r));
        // Follows only a new highest length and does not drop when records leave: three queued and
        // then shown still leave 3.
        if (queue_.size() > peak_) peak_ = queue_.size();
    }
    wake_.notify_all();
}

bool PopupQueue::TakeOldest(MessagePopupRecord& out) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (queue_.empty()) return false;
    out = std::move(queue_.front());
    queue_.pop_front();
    return true;
}

std::size_t PopupQueue::size() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return queue_.size();
}

std::size_t PopupQueue::peak() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return peak_;
}

PopupQueue::PopupQueue() {
    // Taken before the notify, so the thread between its look at the flag
    // and its wait never misses a stop.
    thread_.SetWakeHook([this] {
        { std::lock_guard<std::mutex> lock(mutex_); }
        wake_.notify_all();
    });
}

bool PopupQueue::Start(Show show, std::function<void()> onFlaggedClose, std::chrono::milliseconds pause) {
    // A second call while the thread runs changes nothing: the callbacks and the pause of the
    // first call stay in use.
    if (thread_.running()) return true;
    if (thread_.Start("gui-popups", [this, show = std::move(show), onFlaggedClose = std::move(onFlaggedClose),
                                     pause] { Run(show, onFlaggedClose, pause); }))
        return true;
    ItUpdateQPXLog(kSrc, "MonitorMessagePopupThreadFunc",
                   ("The pop-up thread could not start: " + thread_.error().message()).c_str(), QPX_LOG_ERROR);
    return false;
}

void PopupQueue::RequestStop() {
    // Flag first, then wake: a thread woken before the flag is cleared would find it still set and
    // sleep again.
    thread_.runFlag() = 0;
    thread_.Wake();
}

void PopupQueue::Stop() { thread_.Stop(); }

void PopupQueue::Run(Show show, std::function<void()> onFlaggedClose, std::chrono::milliseconds pause) {
    ItUpdateQPXLog(kSrc, "MonitorMessagePopupThreadFunc", "Inside MonitorMessagePopupThreadFunc()", QPX_LOG_DEBUG);
    std::unique_lock<std::mutex> lock(mutex_);
    while (thread_.running()) {
        wake_.wait(lock, [&] { return !thread_.running() || !queue_.empty(); });
        if (!thread_.running()) break;
        MessagePopupRecord r = std::move(queue_.front());
        // Counted before the pop, so the logged number includes the record about to be shown.
        const std::size_t count = queue_.size();
        queue_.pop_front();
        // Released while the box is open, so other threads, and the callbacks themselves, can
        // still queue messages.
        lock.unlock();
        ItUpdateQPXLog(kSrc, "MonitorMessagePopupThreadFunc",
                       ("localMessagePopupQueueListCounter = [" + std::to_string(count) + "]").c_str(), QPX_LOG_DEBUG);
        ItUpdateQPXLog(kSrc, "MonitorMessagePopupThreadFunc", ("Record->fts = [" + r.fts + "]").c_str(), QPX_LOG_DEBUG);
        const int response = show(r);
        ItUpdateQPXLog(kSrc, "MonitorMessagePopupThreadFunc",
                       ("messageResponse is [" + std::to_string(response) + "]").c_str(), QPX_LOG_DEBUG);
        if (r.disableAutoUpdateOnClose && onFlaggedClose) onFlaggedClose();
        lock.lock();
        // A new message does not shorten the pause, since only the run flag is tested here.
        wake_.wait_for(lock, pause, [&] { return !thread_.running(); });
    }
    ItUpdateQPXLog(kSrc, "MonitorMessagePopupThreadFunc", "Leaving MonitorMessagePopupThreadFunc()", QPX_LOG_DEBUG);
}

}  // namespace kelvara::gui
