/*
 * Builds cache lines from marker-delimited records, moves a filled cache file into the copy its
 * reader drains, and reports as 1 or 0 whether a report cache opens.
 */
#include "clients/dorvzezizavazorov_consumer/cache_files.h"

#include <cstdint>
#include <cstdio>

#include "lists/list_files.h"
#include "clients/dorvzezizavazorov_consumer/zezizav_config.h"

// "A|B||END_MSG|C" gives the single line "A|B|": the empty field is skipped, and C is dropped
// because no marker follows it.
std::vector<std::string> RecordsToCacheLines(std::string_view buffer) {
    std::vector<std::string> lines;
    std::string current;
    std::size_t pos = 0;
    // A trailing bar leaves pos equal to the size, where substr is still valid and yields an empty
    // field.
    while (pos <= buffer.size()) {
        const std::size_t bar = buffer.find('|', pos);
        const std::string_view field =
            buffer.substr(pos, bar == std::string_view::npos ? std::string_view::npos : bar - pos);
        if (field == "END_MSG") {
            lines.push_back(current);
            current.clear();
        } else if (!field.empty()) {
            current.append(field).push_back('|');
        }
        if (bar == std::string_view::npos) break;
        pos = bar + 1;
    }
    return lines;
}

bool MoveCacheIntoCopy(const std::string& file, const std::string& copy) {
    if (!MsFileExists(file)) return true;
    if (!MsFileExists(copy)) return std::rename(file.c_str(), copy.c_str()) == 0;
    std::vector<std::string> lines;
    const bool read = kelvara::lists::ForEachFileLine(file, SIZE_MAX, [&](std::string_view line) {
        lines.emplace_back(line);
        return true;
    });
    if (!read) return false;
    // The source is removed only after the append succeeded, so a failed read or append leaves it
    // in place.
    if (!kelvara::lists::AppendLinesToFile(copy, lines)) return false;
    return std::remove(file.c_str()) == 0;
}

int CacheFileExists(const kelvara::zezizav::ZezizavConfig& cfg) {
    return kelvara::lists::FileOpensReadWrite(cfg.eventCachePath) ? 1 : 0;
}
int MainBuffCacheFileExists(const kelvara::zezizav::ZezizavConfig& cfg) {
    return kelvara::lists::FileOpensReadWrite(cfg.buffOverflowPath) ? 1 : 0;
}
