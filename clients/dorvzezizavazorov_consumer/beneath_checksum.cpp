#include "clients/dorvzezizavazorov_consumer/beneath_checksum.h"

#include <sys/stat.h>

#include "quarantine/beneath_drive.h"
#include "support/Shautil.h"

std::string BeneathChecksumText(const std::vector<std::string>& driveRoots, const std::string& path,
                                kelvara::ChecksumCache* cache) {
    const kelvara::quarantine::UniqueFd fd(kelvara::quarantine::OpenRegularBeneath(driveRoots, path));
    struct stat st {};
    // A large file is hashed aside (its retry finds it so); a file that grows
    // while it is read is read no further than its size before.
    if (!fd.ok() || ::fstat(fd.get(), &st) != 0 || st.st_size >= kLargeFileBytes) return kZeroChecksumText;
    if (cache)
        if (auto known = cache->Cached(st)) return *known;
    const auto sum = ChecksumOfOpenFile(fd.get(), st.st_size);
    if (!sum) return kZeroChecksumText;
    if (cache) cache->Remember(fd.get(), st, *sum);
    return *sum;
}
