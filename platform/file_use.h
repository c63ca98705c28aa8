// Whether some process still has a file open for writing, the way a Windows
// writer's share mode keeps others from opening the file exclusively: a file
// that is still being written is not complete, however stable its bytes look
// between two reads.
#pragma once

#include <string>

namespace plat {

enum class FileWriteUse {
    Idle,     // nobody holds it open for writing
    Writing,  // at least one open for writing
    Unknown,  // cannot tell (no permission, filesystem without leases, gone)
};

// Probed with a read lease, which the kernel refuses while the file is open
// for writing. Needs the file's owner or CAP_LEASE; SIGIO, which a lease break
// would send during the probe's few microseconds, is ignored from the first
// call on (nothing in Kelvara uses it).
FileWriteUse QueryFileWriteUse(const std::string& path);
// The same for a file the caller opened read-only (and holds no lease on).
FileWriteUse QueryFileWriteUse(int fd);

}  // namespace plat
