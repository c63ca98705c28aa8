// Reads the few fields of /proc/PID/stat that the platform, the driver and
// the Blocker need.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

namespace plat {

struct ProcStat {
    std::string name;  // the short command name; may hold blanks and ')'
    char state = 0;    // 'R', 'S', ... 'Z' for a zombie
    pid_t parent = 0;
    std::uint64_t startTime = 0;  // clock ticks since boot; tells a reused pid apart
};

// False when the process is gone (or /proc/PID/stat cannot be parsed).
bool ReadProcStat(pid_t pid, ProcStat& out);

}  // namespace plat
