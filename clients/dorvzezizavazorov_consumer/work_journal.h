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
//                     retires one seen file of the path (none when empty);
//                     seen files of the path noted before it and still
//                     open count as judged with the record's checksum
//   J|n|checksum|path n of the seen files of the path before it were judged
//                     with that checksum (written when the file is rewritten)
//   A|seq|seq|...     those records were placed
//   O|name|offset     how far a cache file's replay has reached the agent
//   P|where|before|length|checksum|effect
//                     a put about to be made: `length` bytes with that
//                     checksum text after the first `before` bytes of the
//                     agent's report memory ("slot") or a report cache file
//                     ("MSEC", "MSBUFF"); `effect` (an A or O line) holds
//                     once they are there. One put is open at a time.
//   E|1, E|0          the open put was made, or was not
//   Q|seq|name|dev|ino|odev|oino|path|record
//                     quarantine file `name` (device, inode) is about to take
//                     its name for the executable `path` (odev, oino); while
//                     the file holds that name it stands for report record
//                     `seq`: `record` (escaped, its last field left out)
//                     ending in "0|" once the executable is gone, "1|" while
//                     it stays. A later Q (a clash: the next name), an R or
//                     an A line of the number replaces or closes it.
//   H|dev|ino|held|path
//                     the file `path` (dev, ino) is about to be moved to
//                     `held` in a holding folder to be removed there
//   F|held            nothing is held at `held` any more
//   W|path            the folder `path` (renamed or moved in) is being
//                     walked: what it holds is not all noted as seen yet
//   Y|path            its walk is over, every file it found noted
// An open put, quarantine file or held file left by a killed run is settled
// at the next Open by looking at the memory, the cache file, the quarantine
// folder or the holding folder (held files first: a quarantine's removal may
// have been under way).
// The file is emptied whenever nothing is open, and rewritten with only what
// is open when it grows past its limit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace kelvara::sentry {

// A put into the report memory or a report cache file, noted before it is
// made.
struct JournalPut {
    std::string where;         // kJournalReportMemory or a cache file's name
    std::uint64_t before = 0;  // bytes there before the put
    std::uint64_t length = 0;  // bytes put
    std::string checksum;      // checksum text of those bytes
    std::string effect;        // the A or O line (no line end) the put settles
};
inline constexpr const char* kJournalReportMemory = "slot";

// A quarantine file about to take its name, noted before the rename.
struct JournalPlacing {
    std::uint64_t seq = 0;
    std::string name;  // "KVMSB_<n>"
    std::uint64_t dev = 0, ino = 0;
    std::uint64_t originalDev = 0, originalIno = 0;
    std::string path;    // the executable
    std::string record;  // escaped report record without its last field
};

// A file about to be moved into a holding folder, noted before the rename.
struct JournalHold {
    std::uint64_t dev = 0, ino = 0;
    std::string held;  // its path in the holding folder
    std::string path;  // the name it is taken from
};

// What an open placing found at the next start.
enum class PlacingFound {
    NotPlaced,        // no such file of that identity: the rename never happened
    ExecutableGone,   // placed, and the executable is gone (removed now or before)
    ExecutableStays,  // placed, and the executable stays (another file, or changed)
};

// Where the settling of a placing notes a file it moves into a holding folder
// and its end there, so a kill during the settling loses nothing either
// (empty functions: not noted).
struct JournalHoldNotes {
    std::function<void(const JournalHold&)> holding;
    std::function<void(const std::string& held)> released;
};

// How the next run looks at what a killed run left open. Without checks a put
// counts as not made and a placing as not placed.
struct JournalChecks {
    std::function<bool(const JournalPut&)> putMade;
    std::function<PlacingFound(const JournalPlacing&, const JournalHoldNotes&)> placed;
    // Settles a held file; returns a path a file was put back at.
    std::function<std::optional<std::string>(const JournalHold&)> held;
};

// What an earlier run left open, read at start-up.
struct JournalBacklog {
    struct Seen {
        std::string fts;
        std::string path;
    };
    std::vector<Seen> seen;             // files to judge, in the order first seen
    std::vector<std::string> records;   // escaped records not placed, in order
    std::vector<std::uint64_t> recordSeqs;  // their numbers, for Placed
    std::map<std::string, std::uint64_t> offsets;  // cache file name -> replay offset
    bool existed = false;               // the journal file was there
    std::optional<bool> putMade;        // how a put left open was settled
    std::uint64_t lastSeq = 0;          // the highest record number used
    std::vector<std::string> held;      // holding paths the file named open
    std::vector<std::string> walks;     // folders whose walk was not over, in order
    // Seen files whose every open line came before a record of the path:
    // path -> the checksum that record judged (a file still holding it needs
    // no second decision).
    std::map<std::string, std::string> judged;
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
    // A put or placing the file leaves open is settled through `checks`.
    bool Open(const std::string& path, JournalBacklog* backlog = nullptr, const JournalChecks* checks = nullptr);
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

    // A put: noted before its bytes go (nothing noted when its effect is
    // empty), settled once it is known whether they went; a made put's
    // effect takes hold then.
    void BeginPut(const JournalPut& put);
    void EndPut(bool made);
    // Effects of a put: records placed, a replay offset reached (empty when
    // there is nothing to settle).
    static std::string PlacedEffect(const std::vector<std::uint64_t>& seqs);
    static std::string OffsetEffect(const std::string& name, std::uint64_t offset);
    // The checksum text a put notes of its bytes.
    static std::string Checksum(std::string_view bytes);

    // A quarantine file about to take its name (again for each name tried);
    // returns the record number, a new one when `placing.seq` is 0.
    std::uint64_t Placing(JournalPlacing placing);
    // Record `seq` (placing or record) becomes `escapedRecord`, retiring one
    // seen file of `path` (none when empty), in one line.
    void Rewrite(std::uint64_t seq, const std::string& path, const std::string& escapedRecord);

    // A file about to be moved into a holding folder, and its end there.
    void Holding(const JournalHold& hold);
    void Released(const std::string& held);

    // Folders whose walk begins (their files are noted as seen as they are
    // handed on), and folders whose walk is over, one write each.
    void Walking(const std::vector<std::string>& folders);
    void Walked(const std::vector<std::string>& folders);
    std::size_t OpenWalks() const;

    // Seen files still open for `path`, and all of them.
    int OpenCount(const std::string& path) const;
    std::size_t OpenFiles() const;
    std::size_t OpenRecords() const;

    // Parses a journal text (for tests and Open); `notes` go to the placed
    // check.
    static JournalBacklog Parse(const std::string& text, const JournalChecks* checks = nullptr,
                                const JournalHoldNotes& notes = {});

private:
    struct SeenState {
        int count = 0;
        std::uint64_t order = 0;  // when first seen, for the rewrite's order
        std::string fts;
    };
    void AppendLocked(const std::string& lines);
    static std::string HoldLine(const JournalHold& hold);
    void RetireLocked(const std::string& path);
    // A record of `path` made now judged its seen files still open.
    void JudgedLocked(const std::string& path, const std::string& escapedRecord);
    void CompactLocked();
    std::string LiveTextLocked() const;

    mutable std::mutex mu_;
    int fd_ = -1;
    std::string path_;
    std::size_t bytes_ = 0;
    std::uint64_t nextSeq_ = 1;
    std::uint64_t nextOrder_ = 1;
    std::map<std::string, SeenState> seen_;
    struct JudgedState {
        std::string checksum;
        int before = 0;  // seen files of the path noted before its record
    };
    std::map<std::string, JudgedState> judged_;  // paths in seen_ only
    std::map<std::uint64_t, std::string> records_;  // seq -> "path|text"
    std::map<std::uint64_t, std::string> placings_;  // seq -> its Q line
    std::map<std::string, std::string> holds_;       // held path -> its H line
    std::map<std::string, std::uint64_t> walks_;     // folder -> when its walk began, for the order
    std::string put_;                                // the open put's P line
    std::map<std::string, std::uint64_t> offsets_;
};

}  // namespace kelvara::sentry
