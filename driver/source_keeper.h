// Keeps one process source running while reporting is on: the proc
// connector when its events arrive, else polling /proc. Whether the
// connector's events arrive is checked by running a program and waiting for
// its record: at start-up, and each time reporting is switched on, so a
// connector that broke in between is noticed. A source that ends on its own
// is replaced (a new connector that passes the check, else polling); the log
// says which source serves. A source whose thread the system refuses is no
// reason to try another: the daemon cannot work, and the keeper says so.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "driver/process_source.h"

namespace spawnmon {

enum class SourceKind { Connector, Poll };

class SourceKeeper {
public:
    struct Settings {
        bool forcePoll = false;
        std::chrono::milliseconds pollInterval{10};
        // argv of a program that exits at once (the daemon itself).
        std::vector<std::string> selfTestProgram;
        std::chrono::milliseconds selfTestTimeout{3000};
    };
    // Makes a source of that kind ready to start; null (with the reason)
    // when it is refused. Tests put their own sources in.
    using Factory = std::function<std::unique_ptr<ProcessSource>(SourceKind, std::string& why)>;
    using LogFn = std::function<void(const std::string&)>;

    // `forward` gets every event and overrun; `wake` is called from a source
    // thread when Tend has work to do.
    SourceKeeper(Settings settings, SourceCallbacks forward, std::function<void()> wake, LogFn log,
                 Factory factory = nullptr);
    ~SourceKeeper();
    SourceKeeper(const SourceKeeper&) = delete;
    SourceKeeper& operator=(const SourceKeeper&) = delete;

    // Start-up: checks the connector (unless polling is forced) and logs
    // which source reporting will use.
    void Probe();
    // Reporting on: starts a source that works; false when none does.
    bool Begin();
    // Reporting off: stops the source.
    void End();
    // Main thread, after a wake or a while later: replaces a source that
    // ended; true while reporting is on without a working source.
    bool Tend();

    bool Running() const { return source_ != nullptr; }
    // A source's thread could not be started (logged).
    bool ThreadRefused() const { return threadRefused_; }
    SourceKind Kind() const { return kind_; }
    const char* KindName() const;

    static std::unique_ptr<ProcessSource> DefaultFactory(SourceKind kind, std::string& why,
                                                         std::chrono::milliseconds pollInterval);

private:
    std::unique_ptr<ProcessSource> StartChecked(SourceKind kind, std::string& why);
    bool StartWorking();
    bool SelfTest(std::string& why);
    void OnEvent(std::uint32_t parent, std::uint32_t pid, bool create);
    void OnFailed(const std::string& why);

    Settings settings_;
    SourceCallbacks forward_;
    std::function<void()> wake_;
    LogFn log_;
    Factory factory_;
    SourceKind kind_ = SourceKind::Connector;
    bool wanted_ = false;  // reporting is on
    std::unique_ptr<ProcessSource> source_;

    std::mutex mu_;
    std::condition_variable cv_;
    bool probing_ = false;
    std::vector<std::uint32_t> probed_;  // creations seen while probing
    // The self-test program's own records are not passed on: its end would
    // otherwise reach a reader as the first record of a new session.
    std::atomic<std::uint32_t> probePid_{0};
    bool probeEnded_ = false;
    bool threadRefused_ = false;
    std::atomic<bool> failed_{false};
    std::string failedWhy_;
};

}  // namespace spawnmon
