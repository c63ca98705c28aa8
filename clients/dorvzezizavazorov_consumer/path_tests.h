// The two questions the stages ask of a path: is it an executable, and does
// it lie on a fixed drive. Kept apart from the stages so that none calls into
// another for them.
#pragma once

#include <string>
#include <string_view>

#include "clients/dorvzezizavazorov_consumer/drive_table.h"

// 1 when the open file `fd`, found at `path`, is an executable by its name
// or its first bytes, 0 when not, -1 when it cannot be read.
int ExecutableAt(int fd, std::string_view path);

// Whether the drive a path lies on (the entry with the longest matching
// root) is fixed, by the table built at start-up.
bool OnFixedDrive(const DriveInfoTable& drives, const std::string& path);
