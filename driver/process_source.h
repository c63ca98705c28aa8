// Where process creations and terminations come from: the kernel's proc
// connector, or polling /proc when that is refused.
#pragma once

#include <cstdint>
#include <functional>

namespace spawnmon {

using EventSink = std::function<void(std::uint32_t parentId, std::uint32_t processId, bool create)>;

class ProcessSource {
public:
    virtual ~ProcessSource() = default;
    // Starts delivering events to sink from a thread of the source.
    virtual bool Start(EventSink sink) = 0;
    virtual void Stop() = 0;
    virtual const char* Name() const = 0;
};

}  // namespace spawnmon
