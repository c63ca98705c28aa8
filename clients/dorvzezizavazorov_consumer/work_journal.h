// The sentry's work journal "./MSJOURNAL.txt": what its stages have taken
// and not yet finished, so that a sentry killed at any moment takes it up at
// its next start. A watch thread notes each file it hands on before it hands
// it on; the main loop and the checksum wait thread note what became of it;
// a report record is noted before it leaves the decision and settled once it
// sits in the agent's report memory or in a cache file.
//
// Lines are appended whole with one write each, so a killed process leaves
// at most its last line torn (it is skipped):
//   S|fts|path        a file to judge was seen
//   D|path            one seen file of that path needs nothing more
//   R|seq|path|text   its report record (escaped text) was made; also
//                     retires one seen file of the path (none when empty)
//   A|seq|seq|...     those records were placed
//   O|name|offset     how far a cache file's replay has reached the agent
// The file is emptied whenever nothing is open, and rewritten with only what
// is open when it grows past its limit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace kelvara::sentry {

// What an earlier run left open, read at start-up.
struct JournalBacklog {
    struct Seen {
        std::string fts;
        std::string path;
    };
    std::vector<Seen> seen;             // files to judge, in the order first seen
    std::vector<std::string> records;   // escaped records not placed, in order
    std::vector<std::uint64_t> recordSeqs;  // their numbers in this run, for Placed
    std::map<std::string, std::uint64_t> offsets;  // cache file name -> replay offset
    bool existed = false;               // the journal file was there
};

class WorkJournal {
public:
    static constexpr std::size_t kRewriteBytes = 8u << 20;

    WorkJournal() = default;
    ~WorkJournal();
    WorkJournal(const WorkJournal&) = delete;
    WorkJournal& operator=(const WorkJournal&) = delete;

    // Reads what the file holds and keeps it open for appending; the backlog
    // stays open in the journal until it is retired like new work. False when
    // the file cannot be opened (the sentry then runs without a journal).
    bool Open(const std::string& path, JournalBacklog* backlog = nullptr);
    void Close();
    bool IsOpen() const;

    // Files handed on by one watch pass (or judged again), one write.
    void Seen(const std::vector<JournalBacklog::Seen>& files);
    // Files that need nothing more (not executables, ignored, gone, allowed,
    // handed over before), one write.
    void Done(const std::vector<std::string>& paths);
    void Done(const std::string& path) { Done(std::vector<std::string>{path}); }
    // A report record made for `path` (empty: not a seen file's); returns its
    // number for Placed (0 without a journal).
    std::uint64_t Record(const std::string& path, const std::string& escapedRecord);
    void Placed(const std::vector<std::uint64_t>& seqs);
    void Offset(const std::string& name, std::uint64_t offset);

    // Seen files still open for `path`, and all of them.
    int OpenCount(const std::string& path) const;
    std::size_t OpenFiles() const;
    std::size_t OpenRecords() const;

    // Parses a journal text (for tests and Open).
    static JournalBacklog Parse(const std::string& text);

private:
    struct SeenState {
        int count = 0;
        std::uint64_t order = 0;  // when first seen, for the rewrite's order
        std::string fts;
    };
    void AppendLocked(const std::string& lines);
    void RetireLocked(const std::string& path);
    void CompactLocked();
    std::string LiveTextLocked() const;

    mutable std::mutex mu_;
    int fd_ = -1;
    std::string path_;
    std::size_t bytes_ = 0;
    std::uint64_t nextSeq_ = 1;
    std::uint64_t nextOrder_ = 1;
    std::map<std::string, SeenState> seen_;
    std::map<std::uint64_t, std::string> records_;  // seq -> "path|text"
    std::map<std::string, std::uint64_t> offsets_;
};

}  // namespace kelvara::sentry

// The sentry's journal, shared by its threads (closed when never opened).
extern kelvara::sentry::WorkJournal g_work_journal;
