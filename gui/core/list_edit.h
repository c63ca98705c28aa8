// The list editor's data: the lines of a list file as rows (the four texts
// exactly as read, plus the values the sort uses), and the edit copy written
// from the rows that remain.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "gui/core/sort_item.h"

namespace kelvara::gui {

struct WhitelistItem {
    std::string path;
    std::string checksum;
    std::string sizeText;
    std::string timeStamp;
    SortItem sort;  // path, checksum, size, time added (-1: no valid date), milliseconds
};

// "YYYY-MM-DD HH:MM:SS.mmm" read as local time: seconds of calendar time
// (-1 when it cannot be converted) and the milliseconds. Missing or
// non-numeric parts count 0.
void ParseListTimeStamp(const std::string& text, std::int64_t* seconds, std::int32_t* milliseconds);
// "%m/%d/%Y  %I:%M:%S %p" in local time; empty for -1.
std::string FormatDisplayTime(std::int64_t seconds);

// The rows of a list file; lines that are empty or have fewer than four
// fields are skipped, later fields ignored. nullopt when it cannot be read.
std::optional<std::vector<WhitelistItem>> ReadListItems(const std::string& path);

// Writes the edit copy "path|checksum|size|timestamp" CR LF per row, created
// anew and synced. When any write fails the copy is removed and false comes
// back, so a partial copy is never handed over.
bool WriteEditCopy(const std::string& path, const std::vector<const WhitelistItem*>& rows);

}  // namespace kelvara::gui
