// Where process creations and terminations come from: the kernel's proc
// connector, or polling /proc when that is refused.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace spawnmon {

using EventSink = std::function<void(std::uint32_t parentId, std::uint32_t processId, bool create)>;

// All are called from the source's own thread.
struct SourceCallbacks {
    EventSink event;
    // The kernel dropped events; /proc was scanned again afterwards, so what
    // runs now has been reported.
    std::function<void()> overrun;
    // The source ended on its own and delivers nothing more.
    std::function<void(const std::string& why)> failed;
};

enum class SourceStart {
    Started,
    Refused,   // the source cannot deliver (a socket, /proc)
    NoThread,  // the system refused the source its thread
};

class ProcessSource {
public:
    virtual ~ProcessSource() = default;
    // Starts delivering events from a thread of the source.
    virtual SourceStart Start(SourceCallbacks callbacks) = 0;
    virtual void Stop() = 0;
    virtual const char* Name() const = 0;
};

}  // namespace spawnmon
