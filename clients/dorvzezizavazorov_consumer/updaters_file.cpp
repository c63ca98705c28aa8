/*
 * Splits an updaters line into decoded fields and checks a whole text against the limits the
 * loader works with.
 */
#include "clients/dorvzezizavazorov_consumer/updaters_file.h"

#include "lists/list_files.h"
#include "support/record_path.h"

std::optional<UpdaterLine> ParseUpdaterLine(std::string_view line) {
    const auto app = kelvara::lists::Field(line, 0);
    const auto file = kelvara::lists::Field(line, 1);
    const auto folder = kelvara::lists::Field(line, 2);
    // The application name may be empty but its field must be present; "Tool|upd|" fails for want
    // of a folder.
    if (!app || !file || !folder || file->empty() || folder->empty()) return std::nullopt;
    return UpdaterLine{kelvara::DecodeRecordPath(*app), kelvara::DecodeRecordPath(*file),
                       kelvara::DecodeRecordPath(*folder)};
}

bool UpdatersTextWellFormed(std::string_view bytes) {
    if (bytes.find('\0') != std::string_view::npos) return false;
    std::size_t count = 0;
    kelvara::lists::LineScanner lines(bytes);
    for (kelvara::lists::Line line; lines.Next(line);) {
        if (line.length > kMaxUpdaterLine) return false;
        // Blank lines are passed over without counting towards the 30.
        if (line.text.empty()) continue;
        // Stricter than the loader, which skips a bad line: here one refuses the whole text, as
        // does a 31st updater.
        if (!ParseUpdaterLine(line.text) || ++count > kMaxAutoUpdaters) return false;
    }
    return true;
}
