// Who forked each process that has neither exec'd nor ended yet, taken from
// the kernel's fork events. A short program is often gone, and reaped, by the
// time its exec event is read; /proc no longer names its parent then, this
// table still does. Bounded: past the bound the oldest entry goes, and the
// exec of that process falls back to /proc.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <list>
#include <optional>
#include <unordered_map>
#include <utility>

namespace spawnmon {

class ForkParents {
public:
    static constexpr std::size_t kDefaultCapacity = 65536;
    explicit ForkParents(std::size_t capacity = kDefaultCapacity) : capacity_(capacity ? capacity : 1) {}

    // `parent` forked `child` (a new pid replaces what was kept for it).
    void Forked(pid_t child, pid_t parent);
    // Who forked `child`, forgotten here: it exec'd or ended.
    std::optional<pid_t> Take(pid_t child);

    std::size_t Size() const { return index_.size(); }

private:
    using Order = std::list<std::pair<pid_t, pid_t>>;  // oldest first: child, parent
    std::size_t capacity_;
    Order order_;
    std::unordered_map<pid_t, Order::iterator> index_;
};

}  // namespace spawnmon
