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

void PopupQueue::Start(Show show, std::function<void()> onFlaggedClose, std::chrono::milliseconds pause) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (running_) return;
    running_ = true;
    thread_ = std::thread(&PopupQueue::Run, this, std::move(show), std::move(onFlaggedClose), pause);
}

void PopupQueue::RequestStop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        running_ = false;
    }
    wake_.notify_all();
}

void PopupQueue::Stop() {
    RequestStop();
    if (thread_.joinable()) thread_.join();
}

void PopupQueue::Run(Show show, std::function<void()> onFlaggedClose, std::chrono::milliseconds pause) {
    ItUpdateQPXLog(kSrc, "MonitorMessagePopupThreadFunc", "Inside MonitorMessagePopupThreadFunc()", QPX_LOG_DEBUG);
    std::unique_lock<std::mutex> lock(mutex_);
    while (running_) {
        wake_.wait(lock, [&] { return !running_ || !queue_.empty(); });
        if (!running_) break;
        MessagePopupRecord r = std::move(queue_.front());
        const std::size_t count = queue_.size();
        queue_.pop_front();
        lock.unlock();
        ItUpdateQPXLog(kSrc, "MonitorMessagePopupThreadFunc",
                       ("localMessagePopupQueueListCounter = [" + std::to_string(count) + "]").c_str(), QPX_LOG_DEBUG);
        ItUpdateQPXLog(kSrc, "MonitorMessagePopupThreadFunc", ("Record->fts = [" + r.fts + "]").c_str(), QPX_LOG_DEBUG);
        const int response = show(r);
        ItUpdateQPXLog(kSrc, "MonitorMessagePopupThreadFunc",
                       ("messageResponse is [" + std::to_string(response) + "]").c_str(), QPX_LOG_DEBUG);
        if (r.disableAutoUpdateOnClose && onFlaggedClose) onFlaggedClose();
        lock.lock();
        wake_.wait_for(lock, pause, [&] { return !running_; });
    }
    ItUpdateQPXLog(kSrc, "MonitorMessagePopupThreadFunc", "Leaving MonitorMessagePopupThreadFunc()", QPX_LOG_DEBUG);
}

}  // namespace kelvara::gui
