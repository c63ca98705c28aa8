// The Device Watch's view of the drives: a compact table of the drives
// present, in letter order, each with its type and the identity by which the
// poll knows it from one pass to the next.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <string>

#include "platform/drives.h"

namespace kelvara::devicewatch {

// What a drive is, whatever letter slot it lands in: its root, the mount
// source and the device number of the filesystem at the root (0 when the
// root cannot be read).
struct DriveIdentity {
    std::string root;
    std::string device;
    dev_t dev = 0;
    bool operator==(const DriveIdentity&) const = default;
};

struct _driveInfo {
    std::string driveLetter;  // the drive's root folder, ending in "/"; empty when unused
    _typeDrive driveType = drive_init_enum;
    DriveIdentity identity;
};

inline constexpr int kMaxDrives = 26;
using DriveInfoTable = std::array<_driveInfo, kMaxDrives>;

// Rebuilds the table from one reading of the platform's drive table: entry i
// holds the i-th drive present, the rest are empty. Returns the count.
int GetWindowsDriveInfo_runtime(DriveInfoTable& table);

}  // namespace kelvara::devicewatch
