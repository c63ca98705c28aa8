/*
 * Takes the named lock first, then looks for other processes running the same image, so a copy
 * that does not hold the lock is still noticed.
 */
#include "component_links/single_instance.h"

#include <unistd.h>

namespace kelvara {

InstanceCheck CheckProgramInstance(const std::string& programName, const std::string& installDir,
                                   plat::SingleInstanceLock& lock) {
    if (!lock.Acquire(programName)) return InstanceCheck::AnotherRuns;
    const std::string image = installDir + programName;
    const auto running = plat::FindProcessesByImagePath(image);
    const pid_t self = ::getpid();
    bool found = false;
    for (pid_t pid : running) {
        if (pid != self) return InstanceCheck::AnotherRuns;
        found = true;
    }
    // A process started from another path does not find itself in the scan.
    return found ? InstanceCheck::Only : InstanceCheck::NotInstalled;
}

}  // namespace kelvara
