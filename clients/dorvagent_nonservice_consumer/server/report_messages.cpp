/*
 * Turns the raw "|"-separated text of the protection programs into the messages the server
 * expects: type -5 for the file and drive reports, type 60 for blocked processes. The three report
 * functions split a copy with Fields, walk it by index, check lengths and then put the fields in
 * the server's order behind a common Head. Paths go through SplitReportPath, which parts folder
 * from file name and escapes both. A record that fails a check is logged and skipped as a whole,
 * so later records in the same copy still get through.
 */
#include "clients/dorvagent_nonservice_consumer/server/report_messages.h"

#include <sys/stat.h>

#include <ctime>

#include "clients/dorvagent_nonservice_consumer/agent_log.h"
#include "clients/dorvagent_nonservice_consumer/server/server_message.h"
#include "clients/dorvagent_nonservice_consumer/server/server_session.h"
#include "channels/timestamp.h"
#include "support/record_path.h"
#include "support/stringutils.h"

namespace kelvara::agent {

namespace {

constexpr std::size_t kMaxParts = 256;
constexpr std::size_t kMaxFolder = 512;
constexpr std::size_t kMaxFile = 255;
// Other report fields: checksum 40, times 20 and 23, sizes and flags.
constexpr std::size_t kMaxShortField = 64;

// The views point into the copy, which must outlive them. The list is never empty: an empty copy
// gives one empty field, and "a|b|" gives three, the last one empty. BlockerReportMessages relies
// on this when it reads the first field unchecked.
std::vector<std::string_view> Fields(std::string_view copy) {
    std::vector<std::string_view> f;
    for (;;) {
        const std::size_t bar = copy.find('|');
        f.push_back(copy.substr(0, bar));
        if (bar == std::string_view::npos) break;
        copy.remove_prefix(bar + 1);
    }
    return f;
}

std::string Invalid(std::string_view s) {
    // Room for four characters per byte, as an escaped byte is written as "<XX>", plus the
    // terminator.
    std::vector<char> buf(s.size() * 4 + 1, '\0');
    std::copy(s.begin(), s.end(), buf.begin());
    FixStringForInvalidCharacters(buf.data(), buf.size());
    return buf.data();
}

bool Short(std::initializer_list<std::string_view> fields) {
    for (std::string_view f : fields)
        if (f.size() > kMaxShortField) return false;
    return true;
}

// Takes a new sequence number from the session at each call, so the report functions call it only
// once a record has passed its checks; a refused record uses up no number. Kind is 0 for a report
// and 1 for a disabled notice.
std::string Head(int type, const ReportContext& ctx, int kind) {
    return std::to_string(type) + "|" + std::to_string(ctx.node) + "|" + std::to_string(Session().NextSequence()) +
           "|" + std::to_string(kind) + "|" + ctx.now + "|";
}

void Refused(const char* fn, const std::string& what) {
    AgentLog(fn, "Report record refused: " + what, QPX_LOG_ERROR);
}

std::string FileTime(time_t t) {
    struct tm tmv {};
    localtime_r(&t, &tmv);
    char buf[96];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d  %02d:%02d:%02d", tmv.tm_year + 1900, tmv.tm_mon + 1, tmv.tm_mday,
                  tmv.tm_hour, tmv.tm_min, tmv.tm_sec);
    return buf;
}

// The Malware Blocker's path entry with the file's times and size.
bool BlockerPathEntry(std::string_view path, std::string_view checksum, std::string_view blockTime,
                      const ReportContext& ctx, std::string& out) {
    // Nothing is added to out before the checks have passed, so the caller's text is unchanged
    // when this returns false.
    SplitPath sp;
    if (!SplitReportPath(path, sp) || !Short({checksum, blockTime})) return false;
    // The record carries the path in escaped form; stat needs the real file name, while the
    // message keeps the escaped parts.
    const std::string raw = DecodeRecordPath(UnescapeRecordText(path));
    struct stat st {};
    // These values go out when the file can no longer be read, for example because it has been
    // removed: the report is still sent, with the current time twice and size 0.
    std::string created = ctx.now, written = ctx.now, size = "0";
    if (::stat(raw.c_str(), &st) == 0) {
        written = FileTime(st.st_mtime);
        created = FileTime(st.st_ctime);
        size = std::to_string(static_cast<long long>(st.st_size));
    } else {
        AgentLog("ProcessMalwareBlockerData", "Unable to get file attribute structure!");
    }
    out += sp.folder + "|" + sp.file + "|" + std::string(checksum) + "|" + created + "|" + written + "|" + size + "|" +
           std::string(blockTime) + "|";
    return true;
}

}  // namespace

// Empty parts are dropped, so doubled and trailing slashes do not matter: "/opt//a/b.sh" gives
// folder "/opt/a" and file "b.sh", "/x" gives "/" and "x". A path with no part at all, such as "/"
// or an empty one, is refused.
bool SplitReportPath(std::string_view path, SplitPath& out) {
    std::vector<std::string_view> parts;
    std::string_view rest = path;
    while (!rest.empty() && parts.size() < kMaxParts) {
        const std::size_t slash = rest.find('/');
        std::string_view part = rest.substr(0, slash);
        if (!part.empty()) parts.push_back(part);
        if (slash == std::string_view::npos) break;
        rest.remove_prefix(slash + 1);
    }
    if (parts.empty()) return false;
    std::string folder = (!path.empty() && path[0] == '/') ? "/" : "";
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        if (i > 0) folder += '/';
        folder += parts[i];
    }
    out.folder = EscapeRecordText(Invalid(folder));
    out.file = EscapeRecordText(Invalid(parts.back()));
    // The limits apply to the escaped text, since that is what goes into the message. Both parts
    // are already stored when this returns false, so the caller must not use them then.
    return out.folder.size() <= kMaxFolder && out.file.size() <= kMaxFile;
}

std::vector<std::string> SentryReportMessages(std::string_view copy, const ReportContext& ctx) {
    const char* fn = "ProcessZezizavAzorovData";
    AgentLog(fn, "Raw data from Zezizav Azorov:");
    AgentLog(fn, std::string(copy));
    std::vector<std::string> out;
    const std::vector<std::string_view> f = Fields(copy);
    for (std::size_t i = 0; i < f.size(); ++i) {
        // A record starts at a timestamp; anything else is stepped over one field at a time, so
        // the walk finds the next record after stray text.
        if (f[i].empty() || !IsStringTimestamp(std::string(f[i]).c_str())) continue;
        if (i + 8 >= f.size()) {
            Refused(fn, "a record with fewer than nine fields.");
            break;
        }
        // decision time, path, last-write, creation, size, checksum, quarantine path, its checksum, error flag
        SplitPath sp;
        if (!SplitReportPath(f[i + 1], sp) || !Short({f[i], f[i + 2], f[i + 3], f[i + 4], f[i + 5], f[i + 7], f[i + 8]}) ||
            f[i + 6].size() > kMaxFolder + kMaxFile + 1) {
            Refused(fn, "a field is too long.");
            // Skips the whole record with the loop's own step. Going on field by field could take
            // one of its other times for the start of a record.
            i += 8;
            continue;
        }
        // The order differs from the record's: after folder and file come checksum, creation,
        // last-write and size, then the quarantine path, its checksum and the error flag.
        std::string text = Head(-5, ctx, 0) + std::string(f[i]) + "|2|1|" + sp.folder + "|" + sp.file + "|" +
                           std::string(f[i + 5]) + "|" + std::string(f[i + 3]) + "|" + std::string(f[i + 2]) + "|" +
                           std::string(f[i + 4]) + "|" + EscapeRecordText(f[i + 6]) + "|" + std::string(f[i + 7]) +
                           "|" + std::string(f[i + 8]);
        AgentLog(fn, "Fixed drive message to send: " + text);
        out.push_back(std::move(text));
        i += 8;
    }
    return out;
}

std::vector<std::string> DeviceWatchReportMessages(std::string_view copy, const ReportContext& ctx) {
    const char* fn = "ProcessZezizavAzorovDeviceWatchData";
    AgentLog(fn, std::string(copy));
    std::vector<std::string> out;
    const std::vector<std::string_view> f = Fields(copy);
    // Each drive record decides by its own count (see the closing note).
    for (std::size_t i = 0; i < f.size(); ++i) {
        if (f[i] != "USB_DRIVE_INSERTED") continue;
        if (i + 3 >= f.size()) {
            Refused(fn, "a drive record with fewer than four fields.");
            break;
        }
        const std::string_view stamp = f[i + 1];
        // The count decides the shape of the record: -1 and 0 are followed by the drive alone, a
        // positive count by that many file entries of five fields after the drive.
        const std::optional<long long> count = ParseDecimal(f[i + 2]);
        const std::string_view drive = f[i + 3];
        if (!count || *count < -1 || !Short({stamp}) || drive.size() > kMaxFolder) {
            Refused(fn, "malformed drive record.");
            i += 3;
            continue;
        }
        if (*count <= 0) {
            AgentLog(fn, *count == 0 ? "(how_many_usb_exe == 0)" : "(how_many_usb_exe == -1)");
            std::string text = Head(-5, ctx, 0) + std::string(stamp) + "|1|" + (*count == 0 ? "0|" : "-1|") +
                               std::string(drive);
            AgentLog(fn, "USB drive message to send: " + text);
            out.push_back(std::move(text));
            i += 3;
            continue;
        }
        std::string entries;
        long long read = 0;
        std::size_t j = i + 4;
        // Stops at the announced count or when fewer than five fields are left, so a count that is
        // too high cannot read past the end. A refused entry still moves j on by five, which keeps
        // the next entry aligned.
        for (; read < *count && j + 4 < f.size(); ++read, j += 5) {
            SplitPath sp;
            if (!SplitReportPath(f[j], sp) || !Short({f[j + 1], f[j + 2], f[j + 3], f[j + 4]})) {
                Refused(fn, "a file entry field is too long.");
                continue;
            }
            entries += sp.folder + "|" + sp.file + "|" + std::string(f[j + 4]) + "|" + std::string(f[j + 2]) + "|" +
                       std::string(f[j + 1]) + "|" + std::string(f[j + 3]) + "|";
        }
        // j stands on the first field after the entries and the loop adds one. With the marker at
        // 0 and two entries, j ends at 14, i becomes 13 and the walk goes on at 14.
        i = j - 1;
        if (entries.empty()) continue;
        // Removes the "|" behind the last entry.
        entries.pop_back();
        std::string text = Head(-5, ctx, 0) + std::string(stamp) + "|1|" + std::to_string(read) + "|" + entries;
        AgentLog(fn, "USB drive message to send: " + text);
        out.push_back(std::move(text));
    }
    return out;
}

// Makes one message of the whole copy, unlike the other two report functions. The first field is
// the number of blocked processes; the entries after it are told apart by their first field:
// "NO_PATH" with two more fields, "PATH_KNOWN" with four more, or a bare path with two more.
std::vector<std::string> BlockerReportMessages(std::string_view copy, const ReportContext& ctx) {
    const char* fn = "ProcessMalwareBlockerData";
    AgentLog(fn, "Raw data from Malware Blocker:");
    AgentLog(fn, std::string(copy));
    const std::vector<std::string_view> f = Fields(copy);
    const std::optional<long long> blocked = ParseDecimal(f[0]);
    if (!blocked || *blocked < 1) {
        AgentLog(fn, "num_processes_blocked = 0, No processes blocked??");
        return {};
    }
    std::string entries;
    for (std::size_t i = 1; i < f.size(); ++i) {
        if (f[i].empty()) continue;
        if (f[i] == "NO_PATH") {
            // An entry cut short ends the walk, but the entries gathered before it are still sent.
            if (i + 2 >= f.size() || !Short({f[i + 1], f[i + 2]})) break;
            entries += "NO_PATH|" + std::string(f[i + 1]) + "|" + std::string(f[i + 2]) + "|";
            i += 2;
        } else if (f[i] == "PATH_KNOWN") {
            if (i + 4 >= f.size() || !Short({f[i + 1]})) break;
            // Built in a string of its own, because the "PATH_KNOWN" prefix must not stay in the
            // message when the path behind it is refused.
            std::string entry = "PATH_KNOWN|" + std::string(f[i + 1]) + "|";
            if (BlockerPathEntry(f[i + 2], f[i + 3], f[i + 4], ctx, entry))
                entries += entry;
            else
                Refused(fn, "a field is too long.");
            i += 4;
        } else {
            if (i + 2 >= f.size()) break;
            if (!BlockerPathEntry(f[i], f[i + 1], f[i + 2], ctx, entries)) Refused(fn, "a field is too long.");
            i += 2;
        }
    }
    if (entries.empty()) return {};
    entries.pop_back();
    std::string text = Head(60, ctx, 0) + ctx.now + "|3|" + std::to_string(*blocked) + "|" + entries;
    AgentLog(fn, "Malware blocker message to send: " + text);
    return {text};
}

// The time stands twice, once as the end of the head and once as the first field of the notice;
// the last field tells a read failure from other causes.
std::string SentryDisabledNotice(const ReportContext& ctx, bool readFailure) {
    return Head(-5, ctx, 1) + ctx.now + (readFailure ? "|FILE_SYS_CHANGE_READ_FAIL" : "|NONE");
}

std::string BlockerDisabledNotice(const ReportContext& ctx) { return Head(60, ctx, 1) + ctx.now; }

}  // namespace kelvara::agent
