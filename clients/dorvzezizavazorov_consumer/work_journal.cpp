#include "clients/dorvzezizavazorov_consumer/work_journal.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string_view>

#include "lists/list_files.h"
#include "support/record_path.h"

kelvara::sentry::WorkJournal g_work_journal;

namespace kelvara::sentry {

namespace {

// The fields of a line up to `count`; the last takes the rest of the line.
std::vector<std::string_view> Split(std::string_view line, std::size_t count) {
    std::vector<std::string_view> out;
    while (out.size() + 1 < count) {
        const std::size_t bar = line.find('|');
        if (bar == std::string_view::npos) break;
        out.push_back(line.substr(0, bar));
        line.remove_prefix(bar + 1);
    }
    out.push_back(line);
    return out;
}

std::uint64_t Number(std::string_view text) {
    std::uint64_t n = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return 0;
        n = n * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return n;
}

}  // namespace

WorkJournal::~WorkJournal() { Close(); }

JournalBacklog WorkJournal::Parse(const std::string& text) {
    struct Open {
        int count = 0;
        std::uint64_t order = 0;
        std::string fts;
    };
    std::map<std::string, Open> seen;
    std::map<std::uint64_t, std::string> records;
    JournalBacklog out;
    std::uint64_t order = 0;
    auto retire = [&](const std::string& path) {
        auto it = seen.find(path);
        if (it != seen.end() && --it->second.count <= 0) seen.erase(it);
    };
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t end = text.find('\n', pos);
        if (end == std::string::npos) break;  // torn by a kill: never acted on
        const std::string_view line(text.data() + pos, end - pos);
        pos = end + 1;
        if (line.size() < 2 || line[1] != '|') continue;
        const std::string_view body = line.substr(2);
        switch (line[0]) {
        case 'S': {
            const auto f = Split(body, 2);
            if (f.size() != 2 || f[1].empty()) break;
            Open& o = seen[DecodeRecordPath(f[1])];
            if (o.count++ == 0) {
                o.order = ++order;
                o.fts = std::string(f[0]);
            }
            break;
        }
        case 'D':
            retire(DecodeRecordPath(body));
            break;
        case 'R': {
            const auto f = Split(body, 3);
            if (f.size() != 3) break;
            if (!f[1].empty()) retire(DecodeRecordPath(f[1]));
            records[Number(f[0])] = std::string(f[2]);
            break;
        }
        case 'A':
            for (std::string_view rest = body; !rest.empty();) {
                const std::size_t bar = rest.find('|');
                records.erase(Number(rest.substr(0, bar)));
                if (bar == std::string_view::npos) break;
                rest.remove_prefix(bar + 1);
            }
            break;
        case 'O': {
            const auto f = Split(body, 2);
            if (f.size() != 2) break;
            if (const std::uint64_t n = Number(f[1]))
                out.offsets[std::string(f[0])] = n;
            else
                out.offsets.erase(std::string(f[0]));
            break;
        }
        default:
            break;
        }
    }
    std::vector<std::pair<std::uint64_t, JournalBacklog::Seen>> ordered;
    for (auto& [path, o] : seen) ordered.push_back({o.order, {o.fts, path}});
    std::sort(ordered.begin(), ordered.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (auto& [n, s] : ordered) out.seen.push_back(std::move(s));
    for (auto& [seq, text] : records) out.records.push_back(std::move(text));
    return out;
}

bool WorkJournal::Open(const std::string& path, JournalBacklog* backlog) {
    std::lock_guard<std::mutex> lock(mu_);
    if (fd_ >= 0) return true;
    path_ = path;
    const auto text = lists::ReadWholeFile(path);
    JournalBacklog found = text ? Parse(*text) : JournalBacklog{};
    found.existed = text.has_value();
    seen_.clear();
    records_.clear();
    for (const auto& s : found.seen) seen_[s.path] = {1, nextOrder_++, s.fts};
    // Records an earlier run left stay open until the caller has placed them.
    for (const auto& r : found.records) {
        found.recordSeqs.push_back(nextSeq_);
        records_[nextSeq_++] = "|" + r;
    }
    offsets_ = found.offsets;
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd_ < 0) return false;
    bytes_ = kRewriteBytes + 1;  // written again with only what is open
    CompactLocked();
    if (backlog) *backlog = std::move(found);
    return fd_ >= 0;
}

void WorkJournal::Close() {
    std::lock_guard<std::mutex> lock(mu_);
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

bool WorkJournal::IsOpen() const {
    std::lock_guard<std::mutex> lock(mu_);
    return fd_ >= 0;
}

void WorkJournal::AppendLocked(const std::string& lines) {
    if (fd_ < 0 || lines.empty()) return;
    if (!lists::WriteAll(fd_, lines.data(), lines.size())) std::perror("brandel: work journal");
    bytes_ += lines.size();
}

void WorkJournal::RetireLocked(const std::string& path) {
    auto it = seen_.find(path);
    if (it != seen_.end() && --it->second.count <= 0) seen_.erase(it);
}

std::string WorkJournal::LiveTextLocked() const {
    std::vector<std::pair<std::uint64_t, const std::pair<const std::string, SeenState>*>> ordered;
    for (const auto& entry : seen_) ordered.push_back({entry.second.order, &entry});
    std::sort(ordered.begin(), ordered.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::string text;
    for (const auto& [n, entry] : ordered)
        for (int i = 0; i < entry->second.count; ++i)
            text += "S|" + entry->second.fts + "|" + EncodeRecordPath(entry->first) + "\n";
    for (const auto& [seq, body] : records_) text += "R|" + std::to_string(seq) + "|" + body + "\n";
    for (const auto& [name, offset] : offsets_) text += "O|" + name + "|" + std::to_string(offset) + "\n";
    return text;
}

void WorkJournal::CompactLocked() {
    if (fd_ < 0) return;
    if (seen_.empty() && records_.empty() && offsets_.empty()) {
        if (bytes_ > 0 && ::ftruncate(fd_, 0) == 0) bytes_ = 0;
        return;
    }
    if (bytes_ <= kRewriteBytes) return;
    // The open part goes to a new file that replaces the old one whole.
    const std::string fresh = path_ + ".new";
    const std::string text = LiveTextLocked();
    ::unlink(fresh.c_str());
    const int fd = ::open(fresh.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return;
    if (!lists::WriteAll(fd, text.data(), text.size()) || ::rename(fresh.c_str(), path_.c_str()) != 0) {
        ::close(fd);
        ::unlink(fresh.c_str());
        return;
    }
    ::close(fd_);
    fd_ = fd;
    bytes_ = text.size();
}

void WorkJournal::Seen(const std::vector<JournalBacklog::Seen>& files) {
    std::lock_guard<std::mutex> lock(mu_);
    if (fd_ < 0 || files.empty()) return;
    std::string lines;
    for (const auto& f : files) {
        SeenState& s = seen_[f.path];
        if (s.count++ == 0) {
            s.order = nextOrder_++;
            s.fts = f.fts;
        }
        lines += "S|" + f.fts + "|" + EncodeRecordPath(f.path) + "\n";
    }
    AppendLocked(lines);
}

void WorkJournal::Done(const std::vector<std::string>& paths) {
    std::lock_guard<std::mutex> lock(mu_);
    if (fd_ < 0) return;
    std::string lines;
    for (const auto& p : paths) {
        if (!seen_.count(p)) continue;  // never noted (or already retired)
        RetireLocked(p);
        lines += "D|" + EncodeRecordPath(p) + "\n";
    }
    AppendLocked(lines);
    CompactLocked();
}

std::uint64_t WorkJournal::Record(const std::string& path, const std::string& escapedRecord) {
    std::lock_guard<std::mutex> lock(mu_);
    if (fd_ < 0) return 0;
    const std::uint64_t seq = nextSeq_++;
    // A path never noted as seen (a Blocker item) retires nothing.
    const std::string noted = seen_.count(path) ? EncodeRecordPath(path) : std::string();
    if (!noted.empty()) RetireLocked(path);
    const std::string body = noted + "|" + escapedRecord;
    records_[seq] = body;
    AppendLocked("R|" + std::to_string(seq) + "|" + body + "\n");
    return seq;
}

void WorkJournal::Placed(const std::vector<std::uint64_t>& seqs) {
    std::lock_guard<std::mutex> lock(mu_);
    if (fd_ < 0) return;
    std::string line = "A";
    for (std::uint64_t s : seqs) {
        if (s == 0 || !records_.erase(s)) continue;
        line += "|" + std::to_string(s);
    }
    if (line.size() == 1) return;
    AppendLocked(line + "\n");
    CompactLocked();
}

void WorkJournal::Offset(const std::string& name, std::uint64_t offset) {
    std::lock_guard<std::mutex> lock(mu_);
    if (fd_ < 0) return;
    const auto it = offsets_.find(name);
    if ((it == offsets_.end() && offset == 0) || (it != offsets_.end() && it->second == offset)) return;
    if (offset == 0)
        offsets_.erase(name);
    else
        offsets_[name] = offset;
    AppendLocked("O|" + name + "|" + std::to_string(offset) + "\n");
    CompactLocked();
}

int WorkJournal::OpenCount(const std::string& path) const {
    std::lock_guard<std::mutex> lock(mu_);
    const auto it = seen_.find(path);
    return it == seen_.end() ? 0 : it->second.count;
}

std::size_t WorkJournal::OpenFiles() const {
    std::lock_guard<std::mutex> lock(mu_);
    return seen_.size();
}

std::size_t WorkJournal::OpenRecords() const {
    std::lock_guard<std::mutex> lock(mu_);
    return records_.size();
}

}  // namespace kelvara::sentry
