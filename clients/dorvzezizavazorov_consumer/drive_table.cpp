#include "clients/dorvzezizavazorov_consumer/drive_table.h"

#include <cstdio>

#include "clients/dorvzezizavazorov_consumer/zezizav_log.h"
#include "quarantine/beneath_drive.h"

namespace {
constexpr const char* kSrc = "drive_watch";
}  // namespace

int GetWindowsDriveInfo(DriveInfoTable& table) {
    for (auto& e : table) e.driveType = drive_init_enum;
    // One reading of the platform's table serves the whole pass: roots and
    // types come from the same moment.
    const plat::DriveTable now = plat::QueryDriveTable();
    int filled = 0;
    for (const plat::LogicalDrive& d : now) {
        if (!d.used()) continue;
        _driveInfo& e = table[static_cast<std::size_t>(filled++)];
        e.driveLetter = d.root;
        e.driveType = static_cast<_typeDrive>(d.type + 1);
    }
    for (int i = 0; i < filled; ++i) {
        _driveInfo& e = table[static_cast<std::size_t>(i)];
        // A drive table entry whose root is a link is never followed: the
        // others are watched without it.
        if (e.driveType == drive_fixed && kelvara::quarantine::IsLinkAtDriveRoot(e.driveLetter)) {
            MsLog(kSrc, "main", QPX_LOG_ERROR, "The root of drive [%s] is a link; it is not watched.",
                  e.driveLetter.c_str());
            std::fprintf(stderr, "brandel: the root of drive [%s] is a link; it is not watched.\n",
                         e.driveLetter.c_str());
            e.driveType = drive_init_enum;
        }
    }
    return filled;
}

int DriveArrayEmpty(const DriveInfoTable& table) {
    for (const auto& e : table)
        if (e.driveType == drive_fixed) return 0;
    return 1;
}

std::vector<std::string> DriveRoots(const DriveInfoTable& table) {
    std::vector<std::string> roots;
    for (const auto& e : table)
        if (e.driveType != drive_init_enum && !e.driveLetter.empty()) roots.push_back(e.driveLetter);
    return roots;
}
