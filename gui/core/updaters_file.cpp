/*
 * Reads and writes the updaters files behind the ten-row form. LoadBaseUpdaters resets the rows
 * and must run first, then LoadActiveUpdaters merges into what it left. Both go through ReadRows,
 * which decodes a line and hands it to a callback that decides where it goes. On the way out
 * FirstIncompleteRow checks the ticked rows, and SaveUpdaters joins their lines in memory before
 * it touches the file.
 */
#include "gui/core/updaters_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <functional>

#include "lists/list_files.h"
#include "support/ItQPX_Logging.h"
#include "support/record_path.h"

namespace kelvara::gui {

namespace {

constexpr std::size_t kText = 2094;
constexpr const char* kSrc = "SoftwareUpdaters";

bool ReadRows(const std::string& path, const char* fn, const std::function<void(UpdaterRow&&)>& take) {
    const bool ok = lists::ForEachFileLine(path, 2047, [&](std::string_view line) {
        // The view need not end in a zero byte, so the log gets a copy that does.
        ItUpdateQPXLog(kSrc, fn, std::string(line).c_str(), QPX_LOG_DEBUG);
        const auto f = lists::SplitFields(line);
        // A line with fewer than three fields is skipped; returning true goes on to the next one.
        if (f.size() < 3) return true;
        UpdaterRow r;
        r.application = DecodeRecordPath(f[0]).substr(0, kText);
        r.fileName = DecodeRecordPath(f[1]).substr(0, kText);
        r.folder = DecodeRecordPath(f[2]).substr(0, kText);
        take(std::move(r));
        return true;
    });
    if (!ok) ItUpdateQPXLog(kSrc, fn, "Could not open .ini file!", QPX_LOG_DEBUG);
    return ok;
}

std::string Trim(const std::string& s) {
    const auto b = s.find_first_not_of(" \t\r\n\v\f");
    if (b == std::string::npos) return {};
    const auto e = s.find_last_not_of(" \t\r\n\v\f");
    return s.substr(b, e - b + 1);
}

}  // namespace

bool LoadBaseUpdaters(const std::string& path, UpdaterRows& out) {
    // Clears rows and ticks of an earlier load. Lines after the tenth are dropped without changing
    // the result.
    out = UpdaterRows{};
    return ReadRows(path, "LoadBaseAutoUpdatersFile", [&](UpdaterRow&& r) {
        if (out.count < 10) out.rows[out.count++] = std::move(r);
    });
}

bool LoadActiveUpdaters(const std::string& path, UpdaterRows& out) {
    return ReadRows(path, "LoadAutoUpdatersFile", [&](UpdaterRow&& r) {
        // With no offered rows count is 0, so the first active line becomes row 0, and a later
        // line with the same file and folder only ticks it again.
        const UpdaterRow& first = out.rows[0];
        // File names and folders are compared exactly, as the file system does.
        if (out.count > 0 && r.fileName == first.fileName && r.folder == first.folder) {
            out.rows[0].enabled = true;
        } else if (out.count < 10) {
            r.enabled = true;
            out.rows[out.count++] = std::move(r);
        }
    });
}

int FirstIncompleteRow(const std::array<UpdaterRow, 10>& rows) {
    // Unticked rows may be blank. If rows[2] is ticked and its folder holds only spaces, the
    // result is 3.
    for (int i = 0; i < 10; ++i)
        if (rows[i].enabled && (Trim(rows[i].fileName).empty() || Trim(rows[i].folder).empty())) return i + 1;
    return 0;
}

std::string UpdaterLine(const UpdaterRow& row) {
    // Folders keep their case (file names on Linux are case sensitive); a
    // "|", CR, LF or "%" in a field is encoded as in every record.
    std::string folder = Trim(row.folder).substr(0, kText);
    // One character replaces one, so the cut length still holds: " \opt\app " has become
    // "/opt/app" before it is encoded.
    std::replace(folder.begin(), folder.end(), '\\', '/');
    return EncodeRecordPath(Trim(row.application).substr(0, kText)) + "|" +
           EncodeRecordPath(Trim(row.fileName).substr(0, kText)) + "|" + EncodeRecordPath(folder) + "\r\n";
}

bool SaveUpdaters(const std::string& path, const std::array<UpdaterRow, 10>& rows) {
    std::string bytes;
    // With no row ticked the text stays empty and an empty file is written, which counts as
    // success.
    for (const auto& r : rows)
        if (r.enabled) bytes += UpdaterLine(r);
    // O_NOFOLLOW makes the open fail when the path itself is a symbolic link, so the link's target
    // is not truncated.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0640);
    if (fd < 0) {
        ItUpdateQPXLog(kSrc, "OnSave", (path + " can't be opened for writing.").c_str(), QPX_LOG_ERROR);
        return false;
    }
    bool ok = lists::WriteAll(fd, bytes.data(), bytes.size());
    // The calls stand before "&& ok" so that they run even after a failed write; the other way
    // round the descriptor would stay open.
    ok = ::fsync(fd) == 0 && ok;
    ok = ::close(fd) == 0 && ok;
    if (!ok) {
        ::unlink(path.c_str());
        ItUpdateQPXLog(kSrc, "OnSave", (path + " can't be written whole.").c_str(), QPX_LOG_ERROR);
    }
    return ok;
}

void SplitChosenPath(const std::string& chosen, std::string* fileName, std::string* folder) {
    std::string p = chosen;
    std::replace(p.begin(), p.end(), '\\', '/');
    // "/usr/bin/tool" has its last slash at 8 and gives "tool" and "/usr/bin"; "/tool" gives
    // "tool" and "/"; a bare "tool" gives an empty folder.
    const auto slash = p.rfind('/');
    *fileName = slash == std::string::npos ? p : p.substr(slash + 1);
    // A file in the root folder lies in "/", not in an empty folder.
    *folder = slash == std::string::npos ? std::string() : p.substr(0, slash == 0 ? 1 : slash);
}

}  // namespace kelvara::gui
