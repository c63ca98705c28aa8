// The sentry's drive table: each drive's root and type, built at start-up
// from the platform's table.
#pragma once

#include <array>
#include <string>
#include <vector>

#include "platform/drives.h"

struct _driveInfo {
    std::string driveLetter;  // the drive's root folder, ending in "/"
    _typeDrive driveType = drive_init_enum;
};

inline constexpr int kMaxDrives = 26;
using DriveInfoTable = std::array<_driveInfo, kMaxDrives>;

// Rebuilds the drive table from one reading of the platform's drive table,
// filled from the front in letter order, each type the platform's code plus
// one; returns the number of entries filled.
int GetWindowsDriveInfo(DriveInfoTable& table);
// 1 when no entry is a fixed drive.
int DriveArrayEmpty(const DriveInfoTable& table);
// Roots of the drives in the table built at start-up.
std::vector<std::string> DriveRoots(const DriveInfoTable& table);
