#include "driver/fork_parents.h"

namespace spawnmon {

void ForkParents::Forked(pid_t child, pid_t parent) {
    if (auto it = index_.find(child); it != index_.end()) {
        order_.erase(it->second);
        index_.erase(it);
    }
    // Forks whose exec or exit we never see (a lost event) must not grow
    // the table without end.
    while (index_.size() >= capacity_) {
        index_.erase(order_.front().first);
        order_.pop_front();
    }
    order_.emplace_back(child, parent);
    index_.emplace(child, std::prev(order_.end()));
}

std::optional<pid_t> ForkParents::Take(pid_t child) {
    const auto it = index_.find(child);
    if (it == index_.end()) return std::nullopt;
    const pid_t parent = it->second->second;
    order_.erase(it->second);
    index_.erase(it);
    return parent;
}

}  // namespace spawnmon
