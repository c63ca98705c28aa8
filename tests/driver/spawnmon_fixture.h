// Starts a real spawnmon under the test's private KELVARA_SYSROOT and talks
// to it through the platform layer, as the blocker does.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "driver/spawnmon_interface.h"
#include "platform/device_control.h"
#include "platform/kernel_objects.h"

namespace spawnmon_test {

using spawnmon::_ProcessCallbackInfo;

class Daemon {
public:
    // Starts build/bin/spawnmon with args, its stderr in logPath, and waits
    // until its device takes connections (false on time-out or early exit).
    // A wrapper (a program that execs the rest of its arguments) may lead.
    bool Start(const std::vector<std::string>& args, const std::string& logPath,
               const std::vector<std::string>& wrapper = {});
    // SIGTERM, then the exit status (waitpid form); -1 when not running.
    int Stop();
    // Waits up to a minute for the daemon to end on its own; its exit status
    // (waitpid form), or -1 when it still runs (it is stopped then).
    int Wait();
    ~Daemon();
    pid_t Pid() const { return pid_; }

private:
    pid_t pid_ = -1;
};

struct IoOutcome {
    bool ok = false;
    plat::DWORD error = 0;
    plat::DWORD bytes = 0;
    std::vector<std::uint8_t> out;
};

IoOutcome Ioctl(plat::DeviceHandle h, plat::DWORD code, std::vector<std::uint8_t> in,
                plat::DWORD outCapacity);
bool SetReporting(plat::DeviceHandle h, bool on);

// Runs build/bin/spawnmon with args to its end; its exit status (waitpid form).
int RunDaemonToExit(const std::vector<std::string>& args, const std::string& logPath,
                    const std::vector<std::string>& wrapper = {});

// Starts the test's child program (sleeps ms, exits); not reaped here.
pid_t SpawnChild(int ms);
// Starts argv (argv[0] an absolute path); not reaped here.
pid_t SpawnProgram(const std::vector<std::string>& argv);
int Reap(pid_t pid);

// Reads records until `done` returns true or the time-out passes. A repeat of
// the sequence number read last means nothing is unread; it waits for the
// event then.
std::vector<_ProcessCallbackInfo> ReadUntil(
    plat::DeviceHandle h, plat::Handle event,
    const std::function<bool(const _ProcessCallbackInfo&)>& done, std::chrono::seconds timeout);

}  // namespace spawnmon_test
