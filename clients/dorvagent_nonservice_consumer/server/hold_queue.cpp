#include "clients/dorvagent_nonservice_consumer/server/hold_queue.h"

#include <algorithm>

namespace kelvara::agent {

bool HoldQueue::Store(std::string text) {
    if (items_.size() >= limits_.maxMessages || text.size() > limits_.maxBytes - bytes_) {
        ++dropped_;
        return false;
    }
    bytes_ += text.size();
    // Ids grow for the life of the process, so arrival order is the tail.
    items_.push_back({nextId_++, std::move(text)});
    peak_ = std::max(peak_, items_.size());
    return true;
}

std::optional<std::string> HoldQueue::TakeOldest() {
    if (items_.empty()) return std::nullopt;
    std::string text = std::move(items_.front().text);
    items_.pop_front();
    bytes_ -= text.size();
    return text;
}

}  // namespace kelvara::agent
