// Process events from the kernel's proc connector (netlink CN_IDX_PROC):
// exec of a thread-group leader is a creation, its exit a termination;
// thread events are ignored.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "driver/process_source.h"

namespace spawnmon {

class ProcConnector : public ProcessSource {
public:
    ProcConnector() = default;
    ~ProcConnector() override;
    ProcConnector(const ProcConnector&) = delete;
    ProcConnector& operator=(const ProcConnector&) = delete;

    // Opens the connector and subscribes; false with the reason when refused.
    bool Open(std::string& why);
    // Runs argv (a program that exits at once) and waits for its creation
    // record: a subscription that delivers nothing is refused too.
    bool SelfTest(const std::vector<std::string>& argv, int timeoutMs, std::string& why);

    bool Start(EventSink sink) override;
    void Stop() override;
    const char* Name() const override { return "proc connector"; }

    // Times the kernel dropped events because we fell behind.
    std::uint64_t Overruns() const { return overruns_.load(); }

private:
    void Run();
    // Parses one datagram; false on a receive error that ends the source.
    bool Receive(int timeoutMs, const EventSink& sink);
    void Dispatch(const void* event, std::size_t len, const EventSink& sink);
    pid_t ParentOf(pid_t pid);

    int fd_ = -1;
    int stopFd_ = -1;
    std::thread thread_;
    EventSink sink_;
    std::unordered_map<pid_t, pid_t> forker_;  // process -> the process that forked it
    std::atomic<std::uint64_t> overruns_{0};
    std::atomic<bool> stopping_{false};
};

}  // namespace spawnmon
