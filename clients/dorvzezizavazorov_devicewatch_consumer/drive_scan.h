// Examining a drive that has just appeared: one walk of its folders that
// never leaves its filesystem nor follows a link, reading each regular file's
// first bytes and, for an executable, the rest of it once for its checksum.
// The result is the drive record that the agent receives as text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stop_token>
#include <string>
#include <vector>

namespace kelvara::devicewatch {

struct ExecutableEntry {
    std::string path;  // absolute, raw bytes
    std::int64_t lastWrite = 0;  // seconds since 1970
    std::int64_t created = 0;    // birth time where the filesystem keeps it, else the change time
    std::int64_t size = 0;
    std::string checksum;  // 40 upper-case hex digits
};

struct DriveRecord {
    std::string timeStamp;  // when the drive was found
    std::string root;       // with its final "/"
    bool examined = false;  // false: the root could not be read (count -1)
    std::vector<ExecutableEntry> executables;
    std::size_t filesSeen = 0;
    std::size_t unreadable = 0;  // executables that could not be read whole
};

// Walks the drive at `root`; a stop request ends the walk early (the record
// then stays unexamined).
DriveRecord ExamineDrive(const std::string& root, std::string timeStamp, std::stop_token stop = {});

// A record text never grows past this; a drive with more executables gives
// several records with the same time stamp and drive.
inline constexpr std::size_t kRecordTextLimit = 100000;

// "USB_DRIVE_INSERTED|time|count|drive|" and, per executable, "path|last
// write|creation|size|checksum|". The drive is its root without the final
// "/"; paths in record path encoding. Count -1 for a drive not examined.
std::vector<std::string> RecordTexts(const DriveRecord& record, std::size_t limit = kRecordTextLimit);

}  // namespace kelvara::devicewatch
