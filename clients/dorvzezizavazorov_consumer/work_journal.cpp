/*
 * Keeps an append-only text log of unfinished work, so that a restarted process can take up what a
 * killed one left. Calls that note work change maps in memory and append the matching line under
 * one mutex. Parse replays such lines into a backlog, and Open loads that backlog into the maps.
 * Calls that close work also let CompactLocked empty the file or rewrite it from the maps, so the
 * maps and Parse must agree on what a line letter does. Open comes first: without a descriptor the
 * noting calls do nothing, and those that hand out numbers return 0.
 */
#include "clients/dorvzezizavazorov_consumer/work_journal.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string_view>

#include "lists/list_files.h"
#include "support/Shautil.h"
#include "support/record_path.h"
#include "support/sha.h"

namespace kelvara::sentry {

namespace {

// The fields of a line up to `count`; the last takes the rest of the line.
std::vector<std::string_view> Split(std::string_view line, std::size_t count) {
    // The fields are views into `line`, so its text must outlive them. There is at least one
    // field, even for an empty line, and too few bars give fewer than `count`, which callers check
    // by size. "a|b|c" with a count of 2 gives "a" and "b|c".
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

// The checksum a report record judged: its sixth field.
std::string JudgedChecksum(std::string_view record) {
    // Split into seven so that the sixth field ends at its own bar; with six it would take the
    // rest of the record along. A record with fewer than six bars gives an empty string, which
    // callers take as "no checksum".
    const auto fields = Split(record, 7);
    return fields.size() == 7 ? std::string(fields[5]) : std::string();
}

// Empty text or a single non-digit gives 0, the same as a real "0". That fits the callers: record
// numbers start at 1, and an offset of 0 means there is none.
std::uint64_t Number(std::string_view text) {
    std::uint64_t n = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return 0;
        n = n * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return n;
}

// The numbers of an A line's body.
std::vector<std::uint64_t> Seqs(std::string_view list) {
    std::vector<std::uint64_t> out;
    // "3|7" gives 3 and 7. A trailing bar adds nothing, as the rest is then empty and ends the
    // loop. A field that is not a number comes out as 0, which matches no record handed out here.
    for (std::string_view rest = list; !rest.empty();) {
        const std::size_t bar = rest.find('|');
        out.push_back(Number(rest.substr(0, bar)));
        if (bar == std::string_view::npos) break;
        rest.remove_prefix(bar + 1);
    }
    return out;
}

}  // namespace

WorkJournal::~WorkJournal() { Close(); }

// Replays the lines in file order into local maps that mirror the members, then settles what is
// still open, and only then builds the ordered lists of the backlog. A change to what a line does
// in the noting methods has to be made here too, or a restart will see another state than the one
// that was left.
JournalBacklog WorkJournal::Parse(const std::string& text, const JournalChecks* checks,
                                  const JournalHoldNotes& notes) {
    struct Open {
        int count = 0;
        std::uint64_t order = 0;
        std::string fts;
    };
    std::map<std::string, Open> seen;
    std::map<std::uint64_t, std::string> records;
    std::map<std::uint64_t, JournalPlacing> placings;
    std::optional<JournalPut> put;
    std::map<std::string, JournalHold> holds;
    std::map<std::string, std::uint64_t> walks;
    JournalBacklog out;
    std::uint64_t order = 0;
    // Per path: the checksum its last record gave, and how many seen files
    // still open were noted before that record (the changes it judged).
    struct Judged {
        std::string checksum;
        int before = 0;
    };
    std::map<std::string, Judged> judged;
    // Takes one open file off the path and drops the path at zero. The judged count is capped to
    // what is left, so after the last file is retired it is 0, and a file seen later (count 1)
    // does not pass for judged.
    auto retire = [&](const std::string& path) {
        auto it = seen.find(path);
        int left = 0;
        if (it != seen.end() && (left = --it->second.count) <= 0) seen.erase(it);
        const auto j = judged.find(path);
        if (j != judged.end()) j->second.before = std::min(j->second.before, std::max(left, 0));
    };
    // Tracks the highest number on R and Q lines, including records placed since, so that Open can
    // continue above it.
    auto numbered = [&](std::uint64_t seq) {
        out.lastSeq = std::max(out.lastSeq, seq);
        return seq;
    };
    // A std::function rather than a plain lambda because it calls itself: an E line applies the
    // effect of the open put as if that were a line of its own.
    std::function<void(std::string_view)> apply = [&](std::string_view line) {
        if (line.size() < 2 || line[1] != '|') return;
        const std::string_view body = line.substr(2);
        switch (line[0]) {
        case 'S': {
            const auto f = Split(body, 2);
            if (f.size() != 2 || f[1].empty()) break;
            Open& o = seen[DecodeRecordPath(f[1])];
            // Only the first open file of a path sets its place in the order and its fts; further
            // ones just raise the count.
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
            if (!f[1].empty()) {
                const std::string path = DecodeRecordPath(f[1]);
                // Retire before reading the count: the file this record was made for must not be
                // among those counted as still open. With three S lines and then an R, two stay
                // open and both count as judged; a fourth S makes three open against two judged,
                // so the path needs a new decision.
                retire(path);
                const auto it = seen.find(path);
                if (const std::string sum = JudgedChecksum(f[2]); !sum.empty())
                    judged[path] = {sum, it == seen.end() ? 0 : it->second.count};
            }
            const std::uint64_t seq = numbered(Number(f[0]));
            records[seq] = std::string(f[2]);
            // A number is either a record or a placing, not both: R moves it here, Q moves it the
            // other way.
            placings.erase(seq);
            break;
        }
        case 'J': {
            const auto f = Split(body, 3);
            if (f.size() != 3 || f[1].empty()) break;
            const std::string path = DecodeRecordPath(f[2]);
            const auto it = seen.find(path);
            // Needs the S lines of the path to come first, since a path with nothing open is
            // skipped. The count is capped at the files open.
            if (it != seen.end())
                judged[path] = {std::string(f[1]), std::min(static_cast<int>(Number(f[0])), it->second.count)};
            break;
        }
        case 'A':
            for (std::uint64_t seq : Seqs(body)) {
                records.erase(seq);
                placings.erase(seq);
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
        case 'P': {
            const auto f = Split(body, 5);
            if (f.size() != 5) break;
            put = JournalPut{std::string(f[0]), Number(f[1]), Number(f[2]), std::string(f[3]), std::string(f[4])};
            break;
        }
        case 'E':
            // Without an open put the E line has no effect. "0" drops the put and leaves its
            // records open, so they come back in the backlog.
            if (put && body == "1") apply(put->effect);
            put.reset();
            break;
        case 'Q': {
            const auto f = Split(body, 8);
            if (f.size() != 8 || f[1].empty()) break;
            JournalPlacing p{numbered(Number(f[0])), std::string(f[1]), Number(f[2]), Number(f[3]), Number(f[4]),
                             Number(f[5]), DecodeRecordPath(f[6]), std::string(f[7])};
            records.erase(p.seq);
            placings[p.seq] = std::move(p);
            break;
        }
        case 'H': {
            const auto f = Split(body, 4);
            if (f.size() != 4 || f[2].empty()) break;
            JournalHold h{Number(f[0]), Number(f[1]), DecodeRecordPath(f[2]), DecodeRecordPath(f[3])};
            // The map copies the key out of `h.held` before the assignment moves `h` away. A later
            // H line for the same held path replaces the earlier one.
            holds[h.held] = std::move(h);
            break;
        }
        case 'F':
            holds.erase(DecodeRecordPath(body));
            break;
        case 'W':
            // A folder named twice keeps its first place. Walks and seen files share one counter,
            // of which only the order matters, so gaps do no harm.
            if (!body.empty()) walks.try_emplace(DecodeRecordPath(body), ++order);
            break;
        case 'Y':
            walks.erase(DecodeRecordPath(body));
            break;
        default:
            break;
        }
    };
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t end = text.find('\n', pos);
        if (end == std::string::npos) break;  // torn by a kill: never acted on
        apply(std::string_view(text.data() + pos, end - pos));
        pos = end + 1;
    }
    // What a killed run left open is settled by what is there now.
    if (put) {
        // Settled before the placings: if the put was made, its A effect takes those numbers out
        // first, and they are neither checked below nor handed back as records. Without a check it
        // counts as not made.
        out.putMade = checks && checks->putMade && checks->putMade(*put);
        if (*out.putMade) apply(put->effect);
    }
    // A held file first: the placing's check then sees where it ended.
    for (const auto& [held, h] : holds) {
        out.held.push_back(held);
        const auto back = checks && checks->held ? checks->held(h) : std::nullopt;
        if (back) {
            // A file put back counts as seen again, so it is judged anew. If the path had nothing
            // open, its fts stays empty.
            Open& o = seen[*back];
            if (o.count++ == 0) o.order = ++order;
        }
    }
    for (const auto& [seq, p] : placings) {
        // A placing that took effect becomes a record again, completed with its last field: "x|"
        // turns into "x|0|" when the executable is gone and "x|1|" when it stays. One that was not
        // placed yields no record.
        const PlacingFound found = checks && checks->placed ? checks->placed(p, notes) : PlacingFound::NotPlaced;
        if (found != PlacingFound::NotPlaced)
            records[seq] = p.record + (found == PlacingFound::ExecutableGone ? "0|" : "1|");
    }
    std::vector<std::pair<std::uint64_t, JournalBacklog::Seen>> ordered;
    for (auto& [path, o] : seen) ordered.push_back({o.order, {o.fts, path}});
    std::sort(ordered.begin(), ordered.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (auto& [n, s] : ordered) out.seen.push_back(std::move(s));
    std::vector<std::pair<std::uint64_t, std::string>> walkOrder;
    for (const auto& [folder, n] : walks) walkOrder.push_back({n, folder});
    std::sort(walkOrder.begin(), walkOrder.end());
    for (auto& [n, folder] : walkOrder) out.walks.push_back(std::move(folder));
    for (auto& [path, j] : judged) {
        const auto it = seen.find(path);
        // Judged only if no file was seen after the record: two open and two judged passes, three
        // open and two judged does not.
        if (it != seen.end() && j.before >= it->second.count) out.judged[path] = std::move(j.checksum);
    }
    // The map runs by number, so records come out in the order they were numbered, and
    // recordSeqs[i] belongs to records[i].
    for (auto& [seq, text] : records) {
        out.recordSeqs.push_back(seq);
        out.records.push_back(std::move(text));
    }
    return out;
}

bool WorkJournal::Open(const std::string& path, JournalBacklog* backlog, const JournalChecks* checks) {
    std::lock_guard<std::mutex> lock(mu_);
    if (fd_ >= 0) return true;
    path_ = path;
    // Read before the open below, whose O_CREAT would otherwise make a new journal look like one
    // that existed.
    const auto text = lists::ReadWholeFile(path);
    // O_APPEND puts each write at the current end, also after the file is cut shorter. O_NOFOLLOW
    // makes the open fail if the last part of the path is a symbolic link. For the cut below, text
    // with no line end at all has rfind give npos, and npos + 1 is 0, so the whole file goes.
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
    // A torn last line is cut off first: what the settling below notes must
    // stand on lines of its own.
    if (fd_ >= 0 && text && !text->empty() && text->back() != '\n' &&
        ::ftruncate(fd_, static_cast<off_t>(text->rfind('\n') + 1)) != 0) {
        ::close(fd_);
        fd_ = -1;
    }
    JournalHoldNotes notes;
    if (fd_ >= 0) {
        // Noted at once under the lock Open holds: the settling runs inside it.
        notes.holding = [this](const JournalHold& hold) { AppendLocked(HoldLine(hold)); };
        notes.released = [this](const std::string& held) { AppendLocked("F|" + EncodeRecordPath(held) + "\n"); };
    }
    // The checks run while mu_ is held, so they must not call methods of this journal that lock
    // it; they report through `notes` instead.
    JournalBacklog found = text ? Parse(*text, checks, notes) : JournalBacklog{};
    found.existed = text.has_value();
    seen_.clear();
    records_.clear();
    placings_.clear();
    put_.clear();
    holds_.clear();
    walks_.clear();
    // The backlog names a path once however many S lines were open, so one Done or Record from the
    // caller closes it.
    for (const auto& s : found.seen) seen_[s.path] = {1, nextOrder_++, s.fts};
    // Walks an earlier run left stay open until this run has walked them.
    for (const auto& w : found.walks) walks_.try_emplace(w, nextOrder_++);
    // Records an earlier run left stay open, under their numbers, until the
    // caller has placed them.
    for (std::size_t i = 0; i < found.records.size(); ++i) records_[found.recordSeqs[i]] = "|" + found.records[i];
    // With 41 as the highest number in the file, the next is 42, so a new record cannot take the
    // number of one still open. The max keeps an object that is opened again from counting
    // backwards.
    nextSeq_ = std::max(nextSeq_, found.lastSeq + 1);
    offsets_ = found.offsets;
    if (fd_ < 0) return false;
    // Settled for good even when the rewrite below fails.
    if (found.putMade) AppendLocked(*found.putMade ? "E|1\n" : "E|0\n");
    // If that rewrite fails, the size stays over the limit and the next call that compacts tries
    // again.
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

// One write for all the lines passed in, so callers gather theirs first. A failed write is only
// reported: the maps have already changed, and the next rewrite brings the file in line with them.
void WorkJournal::AppendLocked(const std::string& lines) {
    if (fd_ < 0 || lines.empty()) return;
    if (!lists::WriteAll(fd_, lines.data(), lines.size())) std::perror("brandel: work journal");
    bytes_ += lines.size();
}

// Same rule as `retire` in Parse, except that the judged entry goes with the last open file, which
// keeps judged_ to paths present in seen_.
void WorkJournal::RetireLocked(const std::string& path) {
    auto it = seen_.find(path);
    int left = 0;
    if (it != seen_.end() && (left = --it->second.count) <= 0) seen_.erase(it);
    const auto j = judged_.find(path);
    if (j == judged_.end()) return;
    if (left <= 0)
        judged_.erase(j);
    else
        j->second.before = std::min(j->second.before, left);
}

// Call it after RetireLocked, so that the count leaves out the file the record itself was made
// for. Without an open file or a checksum, an older judgement is dropped.
void WorkJournal::JudgedLocked(const std::string& path, const std::string& escapedRecord) {
    const auto it = seen_.find(path);
    const std::string sum = JudgedChecksum(escapedRecord);
    if (it == seen_.end() || sum.empty())
        judged_.erase(path);
    else
        judged_[path] = {sum, it->second.count};
}

// Builds text that Parse turns back into the present state. The order counts: S lines come before
// the J lines that refer to them, and the open put comes last, so that the E line appended later
// closes it.
std::string WorkJournal::LiveTextLocked() const {
    std::vector<std::pair<std::uint64_t, const std::pair<const std::string, SeenState>*>> ordered;
    for (const auto& entry : seen_) ordered.push_back({entry.second.order, &entry});
    std::sort(ordered.begin(), ordered.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::string text;
    for (const auto& [n, entry] : ordered)
        for (int i = 0; i < entry->second.count; ++i)
            text += "S|" + entry->second.fts + "|" + EncodeRecordPath(entry->first) + "\n";
    // Written without the seen path it retired: its S lines are written as
    // they stand now.
    // Which of those a record judged already (its own line goes without its path).
    for (const auto& [path, j] : judged_)
        text += "J|" + std::to_string(j.before) + "|" + j.checksum + "|" + EncodeRecordPath(path) + "\n";
    // The body is cut from its first bar on, which drops the path: "p|text" under number 7 becomes
    // "R|7||text". With the path kept, replaying the line would retire one of the S lines written
    // above.
    for (const auto& [seq, body] : records_)
        text += "R|" + std::to_string(seq) + "|" + body.substr(body.find('|')) + "\n";
    for (const auto& [seq, line] : placings_) text += line;
    for (const auto& [name, offset] : offsets_) text += "O|" + name + "|" + std::to_string(offset) + "\n";
    for (const auto& [held, line] : holds_) text += line;
    std::vector<std::pair<std::uint64_t, const std::string*>> walkOrder;
    for (const auto& [folder, n] : walks_) walkOrder.push_back({n, &folder});
    std::sort(walkOrder.begin(), walkOrder.end());
    for (const auto& [n, folder] : walkOrder) text += "W|" + EncodeRecordPath(*folder) + "\n";
    return text + put_;
}

// Called after work is closed, not when it is added, so the file can pass the limit until the next
// closing call. Callers append their line first; the other way round, a file just emptied would
// get a line closing nothing.
void WorkJournal::CompactLocked() {
    if (fd_ < 0) return;
    if (seen_.empty() && records_.empty() && offsets_.empty() && placings_.empty() && holds_.empty() &&
        walks_.empty() && put_.empty()) {
        if (bytes_ > 0 && ::ftruncate(fd_, 0) == 0) bytes_ = 0;
        return;
    }
    if (bytes_ <= kRewriteBytes) return;
    // The open part goes to a new file that replaces the old one whole.
    const std::string fresh = path_ + ".new";
    const std::string text = LiveTextLocked();
    ::unlink(fresh.c_str());
    // O_EXCL insists on a new file, which is why a leftover from a killed run is unlinked first.
    // If this open fails, the old journal stays in use.
    const int fd = ::open(fresh.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return;
    // The text is complete before the rename, and the rename swaps the name in one step, so a
    // process killed here leaves either the old journal or the new one under the path.
    if (!lists::WriteAll(fd, text.data(), text.size()) || ::rename(fresh.c_str(), path_.c_str()) != 0) {
        ::close(fd);
        ::unlink(fresh.c_str());
        return;
    }
    ::close(fd_);
    // Appends must go to the new file from here on: the old descriptor refers to a file that no
    // longer has the name.
    fd_ = fd;
    bytes_ = text.size();
}

void WorkJournal::Seen(const std::vector<JournalBacklog::Seen>& files) {
    std::lock_guard<std::mutex> lock(mu_);
    if (fd_ < 0 || files.empty()) return;
    std::string lines;
    for (const auto& f : files) {
        SeenState& s = seen_[f.path];
        // Each sighting counts, also of a path already open, and needs its own Done or Record to
        // close it.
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
    // Numbers start at 1, which leaves 0 free to mean "no record".
    const std::uint64_t seq = nextSeq_++;
    // A path never noted as seen (a Blocker item) retires nothing.
    const std::string noted = seen_.count(path) ? EncodeRecordPath(path) : std::string();
    // `noted` is worked out before this, as RetireLocked may erase the path from seen_. Retiring
    // the file and making the record share one line, so a kill cannot keep one without the other.
    if (!noted.empty()) {
        RetireLocked(path);
        JudgedLocked(path, escapedRecord);
    }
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
        // Numbers that are 0 or no longer open are left out: {0, 5, 9} with only 5 open writes
        // "A|5", and with none open nothing is written.
        if (s == 0 || (!records_.erase(s) && !placings_.erase(s))) continue;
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
    // An offset that changes nothing is not written. Zero stands for no entry, here as in Parse,
    // so setting 0 removes the name.
    if ((it == offsets_.end() && offset == 0) || (it != offsets_.end() && it->second == offset)) return;
    if (offset == 0)
        offsets_.erase(name);
    else
        offsets_[name] = offset;
    AppendLocked("O|" + name + "|" + std::to_string(offset) + "\n");
    CompactLocked();
}

void WorkJournal::Walking(const std::vector<std::string>& folders) {
    std::lock_guard<std::mutex> lock(mu_);
    if (fd_ < 0) return;
    std::string lines;
    // Only folders not yet open get a line; one that is already being walked keeps its first
    // place.
    for (const auto& f : folders)
        if (walks_.try_emplace(f, nextOrder_++).second) lines += "W|" + EncodeRecordPath(f) + "\n";
    AppendLocked(lines);
}

void WorkJournal::Walked(const std::vector<std::string>& folders) {
    std::lock_guard<std::mutex> lock(mu_);
    if (fd_ < 0) return;
    std::string lines;
    for (const auto& f : folders)
        if (walks_.erase(f)) lines += "Y|" + EncodeRecordPath(f) + "\n";
    AppendLocked(lines);
    CompactLocked();
}

std::size_t WorkJournal::OpenWalks() const {
    std::lock_guard<std::mutex> lock(mu_);
    return walks_.size();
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
    // The two sizes can be added because a number sits in only one of the maps.
    return records_.size() + placings_.size();
}

// Has the form of an A line without its line end. If no number is left the result is empty, which
// makes BeginPut note nothing and the EndPut that follows do nothing.
std::string WorkJournal::PlacedEffect(const std::vector<std::uint64_t>& seqs) {
    std::string line = "A";
    for (std::uint64_t s : seqs)
        if (s != 0) line += "|" + std::to_string(s);
    return line.size() > 1 ? line : std::string();
}

std::string WorkJournal::OffsetEffect(const std::string& name, std::uint64_t offset) {
    return "O|" + name + "|" + std::to_string(offset);
}

std::string WorkJournal::Checksum(std::string_view bytes) {
    SHA_CTX ctx;
    SHAInit(&ctx);
    // Bit counts are 32-bit: fed in pieces.
    constexpr std::size_t kPiece = 1u << 20;
    for (std::size_t at = 0; at < bytes.size(); at += kPiece) {
        // A piece of 2^20 bytes is 8388608 bits, well inside 32 bits, while 2^29 bytes in one go
        // would wrap the count to 0. Input of 2.5 MiB goes in as 1, 1 and 0.5 MiB.
        const std::size_t n = std::min(kPiece, bytes.size() - at);
        SHAUpdate(&ctx, bytes.data() + at, static_cast<std::uint32_t>(n * 8));
    }
    SHAFinal(&ctx);
    char text[41];
    FormatChecksumText(ctx.H, text);
    return text;
}

void WorkJournal::BeginPut(const JournalPut& put) {
    std::lock_guard<std::mutex> lock(mu_);
    if (fd_ < 0 || put.effect.empty()) return;
    // The effect is the last field because it holds bars of its own. The line is also kept in
    // put_, from which EndPut reads the effect and a rewrite copies it.
    put_ = "P|" + put.where + "|" + std::to_string(put.before) + "|" + std::to_string(put.length) + "|" +
           put.checksum + "|" + put.effect + "\n";
    AppendLocked(put_);
}

void WorkJournal::EndPut(bool made) {
    std::lock_guard<std::mutex> lock(mu_);
    if (fd_ < 0 || put_.empty()) return;
    if (made) {
        // The effect: records placed, or a replay offset reached.
        const std::string_view body = std::string_view(put_).substr(0, put_.size() - 1);
        // Six fields here against five in Parse, as the leading "P" is still on the line:
        // "P|slot|100|40|sum|A|3|4" gives "A|3|4" as the last. The fields are views into put_, so
        // it may be cleared only after they are used.
        const auto f = Split(body, 6);
        const std::string_view effect = f.size() == 6 ? f[5] : std::string_view();
        if (effect.substr(0, 2) == "A|") {
            // Only the maps change here. No A line is written, since Parse applies the effect
            // itself when it meets E|1.
            for (std::uint64_t seq : Seqs(effect.substr(2))) {
                records_.erase(seq);
                placings_.erase(seq);
            }
        } else if (effect.substr(0, 2) == "O|") {
            const auto o = Split(effect.substr(2), 2);
            if (o.size() == 2) {
                if (const std::uint64_t n = Number(o[1]))
                    offsets_[std::string(o[0])] = n;
                else
                    offsets_.erase(std::string(o[0]));
            }
        }
    }
    // Cleared before CompactLocked, which would otherwise take the put as still open and keep the
    // file from being emptied.
    put_.clear();
    AppendLocked(made ? "E|1\n" : "E|0\n");
    CompactLocked();
}

std::uint64_t WorkJournal::Placing(JournalPlacing placing) {
    std::lock_guard<std::mutex> lock(mu_);
    if (fd_ < 0) return 0;
    if (placing.seq == 0) placing.seq = nextSeq_++;
    // The number moves from record to placing, as a Q line does in Parse. A second call with the
    // same number and another name replaces the line, so only the last name tried stays open.
    records_.erase(placing.seq);
    std::string& line = placings_[placing.seq];
    line = "Q|" + std::to_string(placing.seq) + "|" + placing.name + "|" + std::to_string(placing.dev) + "|" +
           std::to_string(placing.ino) + "|" + std::to_string(placing.originalDev) + "|" +
           std::to_string(placing.originalIno) + "|" + EncodeRecordPath(placing.path) + "|" + placing.record + "\n";
    AppendLocked(line);
    return placing.seq;
}

void WorkJournal::Holding(const JournalHold& hold) {
    std::lock_guard<std::mutex> lock(mu_);
    if (fd_ < 0) return;
    std::string& line = holds_[hold.held];
    line = HoldLine(hold);
    AppendLocked(line);
}

std::string WorkJournal::HoldLine(const JournalHold& hold) {
    return "H|" + std::to_string(hold.dev) + "|" + std::to_string(hold.ino) + "|" + EncodeRecordPath(hold.held) + "|" +
           EncodeRecordPath(hold.path) + "\n";
}

void WorkJournal::Released(const std::string& held) {
    std::lock_guard<std::mutex> lock(mu_);
    // A path not noted as held, or already released, writes nothing.
    if (fd_ < 0 || !holds_.erase(held)) return;
    AppendLocked("F|" + EncodeRecordPath(held) + "\n");
    CompactLocked();
}

void WorkJournal::Rewrite(std::uint64_t seq, const std::string& path, const std::string& escapedRecord) {
    std::lock_guard<std::mutex> lock(mu_);
    if (fd_ < 0 || seq == 0) return;
    const std::string noted = seen_.count(path) ? EncodeRecordPath(path) : std::string();
    if (!noted.empty()) {
        RetireLocked(path);
        JudgedLocked(path, escapedRecord);
    }
    // The reverse of Placing: the number goes back to being a record. The single R line does the
    // same in Parse, so the change is not split across two writes.
    placings_.erase(seq);
    const std::string body = noted + "|" + escapedRecord;
    records_[seq] = body;
    AppendLocked("R|" + std::to_string(seq) + "|" + body + "\n");
}

}  // namespace kelvara::sentry
