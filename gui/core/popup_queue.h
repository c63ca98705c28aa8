// Pop-up messages of the desktop program: any thread queues a text; one
// thread shows them oldest first, one at a time, each after the previous box
// was closed and a pause. Showing is a callback, so the widgets put the box
// up on the window thread while this thread waits for it to close.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>

#include "support/worker_thread.h"

namespace kelvara::gui {

struct MessagePopupRecord {
    std::string fts;      // time stamp of the moment it was queued
    std::string message;  // never empty
    bool disableAutoUpdateOnClose = false;
};

class PopupQueue {
public:
    // Appends the message; an empty text is not queued.
    void QueueMessagePopup(std::string text, bool disableAutoUpdateOnClose = false);

    // Takes the oldest record; false when the queue is empty.
    bool TakeOldest(MessagePopupRecord& out);
    std::size_t size() const;
    std::size_t peak() const;

    // The pop-up thread ("gui-popups"): show(record) blocks until the box is
    // closed; then onClose runs for records flagged to end the install
    // window. False, logged with its reason, when the system refuses it.
    using Show = std::function<int(const MessagePopupRecord&)>;
    bool Start(Show show, std::function<void()> onFlaggedClose, std::chrono::milliseconds pause);
    // Ends the thread; records still queued are not shown. RequestStop only
    // asks, so a caller can first release a box the thread waits for.
    void RequestStop();
    void Stop();
    PopupQueue();
    ~PopupQueue() { Stop(); }

private:
    void Run(Show show, std::function<void()> onFlaggedClose, std::chrono::milliseconds pause);

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<MessagePopupRecord> queue_;
    std::size_t peak_ = 0;
    WorkerThread thread_;
};

}  // namespace kelvara::gui
