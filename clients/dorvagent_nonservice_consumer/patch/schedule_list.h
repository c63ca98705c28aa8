// The software patch schedules the management server sent, in memory only,
// in ascending order of the server's schedule id (equal ids keep their
// arrival order), and the cursor of a run over several of them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <string>

namespace kelvara::agent {

// Field widths (the terminator not counted).
inline constexpr std::size_t kMaxDateScheduled = 23;
inline constexpr std::size_t kMaxSoftwareFilename = 128;
inline constexpr std::size_t kMaxSoftwareFilePath = 511;
inline constexpr std::size_t kMaxChecksumValue = 512;
inline constexpr std::size_t kMaxCmdLineArgs = 512;

inline constexpr std::uint8_t kChecksumMd5 = 1;
inline constexpr std::uint8_t kChecksumSha1 = 2;

struct Schedule {
    std::int32_t scheduledUpdateId = 0;
    std::int32_t availabledUpdateId = 0;
    std::int32_t groupId = 0;  // 0: this node alone; above 0: a node group; below 0: invalid
    std::string dateScheduled;
    std::string softwareFilename;
    std::string softwareFilePath;
    std::uint8_t checksumType = kChecksumMd5;
    std::string checksumValue;  // upper case
    std::string cmdLineArgs;
    std::int32_t updateOrder = 0;
    std::int32_t gmtOffset = 0;
};

class ScheduleList {
public:
    using Iterator = std::list<Schedule>::iterator;

    // StoreScheduleInfo: adds behind the records with the same or a lower id.
    Iterator Store(Schedule s);
    // DeleteScheduleInfo: takes the record out and hands it back; *next gets
    // the record that followed it.
    Schedule Take(Iterator it, Iterator* next = nullptr);
    // The first record with this id, or end().
    Iterator Find(std::int32_t id);

    int count() const { return static_cast<int>(records_.size()); }
    Iterator begin() { return records_.begin(); }
    Iterator end() { return records_.end(); }

private:
    std::list<Schedule> records_;
};

// g_CurrentMessageQueueSchedule: where a run over several schedules stands.
struct ScheduleRunCursor {
    int index = 0;
    int numberOfRecords = 0;
    std::string scheduleDate;  // the date a PERFORM_SOFTWARE_UPDATE run asked for
    bool hasSchedule = false;

    void Reset() {
        index = -1;
        numberOfRecords = -1;
        scheduleDate.clear();
        hasSchedule = false;
    }
};

}  // namespace kelvara::agent
