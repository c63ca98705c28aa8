// The checksum every stage takes of a file it found on a drive: read beneath
// the drive root, never through a link.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "checksum_cache/checksum_cache.h"

// From this size on a file is hashed aside, on a thread of its own.
inline constexpr std::int64_t kLargeFileBytes = std::int64_t{64} << 20;

// The checksum text of a regular file reached beneath its drive root, never
// through a link (a path through a link is not the file seen); forty "0"
// when it cannot be read so, or when it is a large file. With a cache, a
// file whose identity and change stamps it knows is not read again.
std::string BeneathChecksumText(const std::vector<std::string>& driveRoots, const std::string& path,
                                kelvara::ChecksumCache* cache = nullptr);
