// A protection program refuses to run twice: an exclusive lock named after
// the program in the object folder, and the check that the one process
// running <installation directory>/<program> is this one.
#pragma once

#include <string>

#include "platform/process.h"

namespace kelvara {

enum class InstanceCheck {
    Only,         // this process is the program's only instance
    AnotherRuns,  // the lock is held, or another process runs the image
    NotInstalled, // this process does not run <installDir>/<program>
};

// `installDir` ends with "/". The lock stays held in `lock` for the run.
InstanceCheck CheckProgramInstance(const std::string& programName, const std::string& installDir,
                                   plat::SingleInstanceLock& lock);

}  // namespace kelvara
