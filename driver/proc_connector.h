// Process events from the kernel's proc connector (netlink CN_IDX_PROC):
// exec of a thread-group leader is a creation, its exit a termination. A
// socket filter lets the kernel drop every other event (threads, the rest)
// but the forks of processes, which tell the parent of a creation before the
// process can be reaped (/proc is read only for a process whose fork we did
// not see). When the kernel drops events (we fell behind)
// /proc is scanned again, so no program that runs goes unreported; a
// receive error that ends the source is reported through `failed`.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <string>

#include "driver/fork_parents.h"
#include "driver/proc_table.h"
#include "driver/process_source.h"
#include "support/worker_thread.h"

namespace spawnmon {

// Attaches the filter that keeps only datagrams holding a proc-connector
// fork, exec or exit event of a thread-group leader; false when refused.
bool AttachProcEventFilter(int fd);

class ProcConnector : public ProcessSource {
public:
    ProcConnector();
    ~ProcConnector() override;
    ProcConnector(const ProcConnector&) = delete;
    ProcConnector& operator=(const ProcConnector&) = delete;

    // Opens the connector and subscribes; false with the reason when refused.
    // A subscription that delivers nothing is only found by running a
    // program and waiting for its record (source_keeper does).
    bool Open(std::string& why);

    SourceStart Start(SourceCallbacks callbacks) override;
    void Stop() override;
    const char* Name() const override { return "proc connector"; }

    // Times the kernel dropped events because we fell behind.
    std::uint64_t Overruns() const { return overruns_.load(); }

private:
    void Run();
    // Waits for datagrams and parses what has arrived; false (with the
    // reason) on a receive error that ends the source.
    bool Receive(std::string& why);
    // Parses one datagram if one is there (`more`: one was).
    bool ReceiveOne(std::string& why, bool& more);
    static constexpr int kDatagramsPerPoll = 64;
    void Dispatch(const void* event, std::size_t len);

    int fd_ = -1;
    int stopFd_ = -1;
    kelvara::WorkerThread thread_;
    SourceCallbacks callbacks_;
    ProcessTable table_;
    ForkParents forks_;
    std::atomic<std::uint64_t> overruns_{0};
};

}  // namespace spawnmon
