/*
 * Reads a list file into rows and writes chosen rows back as an edit copy. ReadListItems keeps the
 * texts of each line and sets the sort values beside them, with ParseListTimeStamp giving the
 * time. WriteEditCopy uses the texts alone, so rounding or a bad date in the sort values cannot
 * alter a row that is kept.
 */
#include "gui/core/list_edit.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>

#include "lists/list_files.h"

namespace kelvara::gui {

namespace {

// Reads leading digits in base 10, so "08" is 8 and not a bad octal number.
long Number(const std::string& s) { return std::strtol(s.c_str(), nullptr, 10); }

}  // namespace

void ParseListTimeStamp(const std::string& text, std::int64_t* seconds, std::int32_t* milliseconds) {
    // Split in turn at "-", "-", " ", ":", ":" and ".".
    static const char kSeparators[] = {'-', '-', ' ', ':', ':', '.'};
    long parts[7] = {0, 0, 0, 0, 0, 0, 0};
    std::size_t pos = 0;
    // "2024-03-05 14:07:09.250" gives 2024, 3, 5, 14, 7, 9 and 250. In "2024-03-05" the space is
    // not found, so the rest is read as day 5 and the loop ends with the time at midnight.
    for (int i = 0; i < 7 && pos <= text.size(); ++i) {
        const std::size_t end = i < 6 ? text.find(kSeparators[i], pos) : std::string::npos;
        parts[i] = Number(text.substr(pos, end == std::string::npos ? std::string::npos : end - pos));
        if (end == std::string::npos) break;
        pos = end + 1;
    }
    std::tm tm{};
    tm.tm_year = static_cast<int>(parts[0]) - 1900;
    tm.tm_mon = static_cast<int>(parts[1]) - 1;
    tm.tm_mday = static_cast<int>(parts[2]);
    tm.tm_hour = static_cast<int>(parts[3]);
    tm.tm_min = static_cast<int>(parts[4]);
    tm.tm_sec = static_cast<int>(parts[5]);
    // A negative value lets mktime find out whether summer time held on that date; 0 would shift
    // summer times by an hour.
    tm.tm_isdst = -1;
    // mktime does not refuse month 13 but carries it into the next year, so such parts are ruled
    // out first.
    const bool valid = parts[0] >= 1970 && parts[1] >= 1 && parts[1] <= 12 && parts[2] >= 1 && parts[2] <= 31;
    const std::time_t t = valid ? std::mktime(&tm) : static_cast<std::time_t>(-1);
    *seconds = static_cast<std::int64_t>(t);
    *milliseconds = static_cast<std::int32_t>(parts[6]);
}

std::string FormatDisplayTime(std::int64_t seconds) {
    if (seconds < 0) return {};
    const std::time_t t = static_cast<std::time_t>(seconds);
    std::tm tm{};
    if (!localtime_r(&t, &tm)) return {};
    char buf[64];
    const std::size_t n = std::strftime(buf, sizeof buf, "%m/%d/%Y  %I:%M:%S %p", &tm);
    return std::string(buf, n);
}

std::optional<std::vector<WhitelistItem>> ReadListItems(const std::string& path) {
    std::vector<WhitelistItem> items;
    const bool read = lists::ForEachFileLine(path, lists::kMaxListLine, [&](std::string_view line) {
        const auto fields = lists::SplitFields(line);
        if (line.empty() || fields.size() < 4) return true;
        WhitelistItem item;
        item.path = fields[0];
        item.checksum = fields[1];
        item.sizeText = fields[2];
        item.timeStamp = fields[3];
        item.sort.first = item.path;
        item.sort.second = item.checksum;
        item.sort.size = static_cast<std::int32_t>(Number(item.sizeText));
        ParseListTimeStamp(item.timeStamp, &item.sort.time, &item.sort.milliseconds);
        items.push_back(std::move(item));
        return true;
    });
    if (!read) return std::nullopt;
    return items;
}

bool WriteEditCopy(const std::string& path, const std::vector<const WhitelistItem*>& rows) {
    // O_NOFOLLOW makes the open fail on a symbolic link, so the truncation cannot hit the file it
    // points to.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0660);
    if (fd < 0) return false;
    bool ok = true;
    for (const WhitelistItem* r : rows) {
        const std::string line = r->path + "|" + r->checksum + "|" + r->sizeText + "|" + r->timeStamp + "\r\n";
        if (!lists::WriteAll(fd, line.data(), line.size())) {
            ok = false;
            break;
        }
    }
    // The calls stand before "&& ok" so that they run even after a failed write; the other way
    // round the descriptor would stay open.
    ok = ::fsync(fd) == 0 && ok;
    ok = ::close(fd) == 0 && ok;
    if (!ok) ::unlink(path.c_str());
    return ok;
}

}  // namespace kelvara::gui
