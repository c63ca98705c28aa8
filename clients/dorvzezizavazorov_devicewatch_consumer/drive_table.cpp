#include "clients/dorvzezizavazorov_devicewatch_consumer/drive_table.h"

#include <sys/stat.h>

#include "platform/drives.h"

namespace kelvara::devicewatch {

int GetWindowsDriveInfo_runtime(DriveInfoTable& table) {
    for (auto& e : table) e = _driveInfo{};
    // One reading, so letters, types and roots all belong to the same moment.
    const plat::DriveTable drives = plat::QueryDriveTable();
    int filled = 0;
    for (const plat::LogicalDrive& d : drives) {
        if (!d.used()) continue;
        _driveInfo& e = table[static_cast<std::size_t>(filled++)];
        e.driveLetter = d.root;
        // GetDriveAttrs: the platform's type plus one.
        e.driveType = static_cast<_typeDrive>(d.type + 1);
        struct stat st {};
        e.identity = {d.root, d.device, ::stat(d.root.c_str(), &st) == 0 ? st.st_dev : dev_t{0}};
    }
    return filled;
}

}  // namespace kelvara::devicewatch
