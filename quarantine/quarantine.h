// Quarantine: an executable that is not authorized is copied into a new file
// "KVMSB_<n>" of the quarantine folder behind the header "path|checksum" and
// one NUL byte (path in record path encoding, original case), and the
// executable is removed. A restore puts the bytes back at the path that the
// header names. Executables and restore targets are reached beneath their
// drive root only, never through a link; the original's owner and mode are
// kept in an extended attribute of the quarantine file.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvara::quarantine {

struct BeneathParent;  // beneath_drive.h
class HoldingPlaces;   // holding_place.h

inline constexpr std::string_view kQuarantineFilePrefix = "KVMSB_";
// A quarantine file being written; one left over was cut short.
inline constexpr std::string_view kQuarantinePartPrefix = ".KVMSB_part_";

// The next quarantine number, counted once from the folder at start-up and
// then kept in memory: a quarantine does not probe the folder from 0. A name
// taken meanwhile by another writer is a clash the exclusive rename catches;
// the number after it is used.
class QuarantineNumbers {
public:
    explicit QuarantineNumbers(long start) : next_(start) {}
    // A number to try first; no two callers get the same.
    long Take() { return next_.fetch_add(1); }
    // `used` holds a quarantine file now: later numbers start after it.
    void Placed(long used);
    // Names found taken when a number was tried (clashes).
    long clashes() const { return clashes_.load(); }
    void Clashed() { clashes_.fetch_add(1); }

private:
    std::atomic<long> next_;
    std::atomic<long> clashes_{0};
};

struct QuarantineResult {
    int quarantined = 0;  // the quarantine file holds the executable
    int removed = 0;      // the executable was removed at once
    std::string quarantinePath;
    std::string quarantineChecksum;  // checksum text of the whole quarantine file
    // This name of the file was quarantined before into the same copy, which
    // is still there: it needs no record of its own again.
    bool repeated = false;
    // The copy's own checksum, when judgeCopied took a copy that differs from
    // the checksum given; the header names it.
    std::string judgedChecksum;
};

// One owner's quarantine files may take at most this part of what the
// quarantine folder may hold (its files plus the free space above the
// reserve), so that one user's files never fill it for everyone.
inline constexpr std::uint64_t kOwnerShareDivisor = 4;

// A quarantine file about to take its name (see QuarantineConfig::onPlacing).
struct QuarantinePlacing {
    const QuarantineResult& result;  // quarantinePath (the name tried) and quarantineChecksum
    std::string_view name;           // "KVMSB_<n>"
    const struct stat& file;         // the quarantine file
    const struct stat& original;     // the executable
};

// A file about to be moved into a holding folder (see HoldNotes).
struct QuarantineHolding {
    std::string_view held;        // its path in the holding folder
    std::string_view path;        // the name it is taken from
    const struct stat& original;  // the examined file
};

// Called just before a name is moved into a holding folder, and once nothing
// is held there under `held` any more (removed, put back or never moved): a
// caller that notes both can settle a file a kill left held (SettleHeldFile).
struct HoldNotes {
    std::function<void(const QuarantineHolding&)> holding;
    std::function<void(const std::string& held)> released;
};

struct QuarantineConfig {
    std::string quarantineDir;  // the quarantine folder with its final "/"
    std::string installDir;     // files below <installDir>/temp/ are never quarantined; empty: none exempt
    // Removals of the executable tried at once; the quarantine never waits
    // longer on one file. Then the one background remover goes on trying.
    int removeAttempts = 1;
    std::chrono::milliseconds removeInterval{1};
    // It tries at `backgroundRemoveInterval` that many times, then at
    // `backgroundSlowInterval` for as long as the file is there, making it
    // unrunnable again at each try.
    int backgroundRemoveAttempts = 600;
    std::chrono::milliseconds backgroundRemoveInterval{1000};
    std::chrono::milliseconds backgroundSlowInterval{10000};
    std::vector<std::string> driveRoots;    // fixed drive roots, each ending in "/"
    // Free space a quarantine never takes from the quarantine folder's
    // filesystem; none: DefaultQuarantineReserve of its size.
    std::optional<std::uint64_t> reserveBytes;
    // Shared by every quarantine of the process; none: the folder is counted
    // from 0 for each quarantine.
    std::shared_ptr<QuarantineNumbers> numbers;
    // Called once the executable's name was seen to hold it, just before it
    // is taken away, and just before a restored file takes its name (tests
    // race these windows).
    std::function<void()> beforeRemove;
    std::function<void()> beforePlace;
    // Called once the quarantine file is in place and synced, before the
    // executable is removed: the caller notes its record while the original
    // is still there to be judged again.
    std::function<void(const QuarantineResult&)> onPlaced;
    // Called just before the complete quarantine file takes a name (again
    // for each name tried after a clash): a caller that notes the name and
    // the file's identity can tell after a kill whether the rename happened
    // (FinishPlacedQuarantine).
    std::function<void(const QuarantinePlacing&)> onPlacing;
    HoldNotes holdNotes;
    // Root's holding folders, shared by every quarantine of the process;
    // none: one of the process kept in memory.
    std::shared_ptr<HoldingPlaces> holding;
    // Asked when the copy's checksum is not the one given (the file changed
    // while it was read): true keeps the copy as read, under its own checksum
    // (QuarantineResult::judgedChecksum); none, or false: not quarantined.
    std::function<bool(const std::string& copied)> judgeCopied;
    // Asked between pieces of the copy; false ends it with no quarantine
    // file left and the executable in place (a stop during a long copy).
    std::function<bool()> keepGoing;
};

// The smaller of 1 GiB and 5% of a filesystem of `filesystemBytes`.
std::uint64_t DefaultQuarantineReserve(std::uint64_t filesystemBytes);

// The desktop program's group "kelvara": it reads the quarantine folder and
// its files (folder 0770, files 0640, both of that group); false when the
// machine has no such group.
bool QuarantineGroup(gid_t* gid);

// The smallest number from 0 for which no quarantine file exists.
long SetQuarantineCount(const std::string& quarantineDir);

// The names of one file (device, inode, checksum) share one quarantine copy
// while it is there: each name gets its own record naming that copy, is kept
// in the copy's name list and restores to its own path. A file whose removal
// cannot be done is made unrunnable through the examined descriptor (its
// mode cleared, again at each later try, for as long as it is there); its
// record says it was not removed.
// Quarantines the regular file `path` whose checksum text is `checksum`,
// opened beneath its drive root; when `examined` is given it must be that
// file (device and inode). The copy is hashed from the same descriptor and
// the original removed through its folder's descriptor: its name is moved
// into root's holding folder beneath the drive root, and only the examined
// file is removed there; anything else is put back. When the copy does not match `checksum`, or any step
// fails, no quarantine file is left, the executable stays and the result
// says not quarantined. `parent`, when given, is the path's folder as the
// caller already opened it beneath the drive root; it is used (and taken)
// instead of opening the folder again.
QuarantineResult KVQuarantineFile(const QuarantineConfig& config, std::string_view path, std::string_view checksum,
                                  const struct stat* examined = nullptr, BeneathParent* parent = nullptr);

// After a process was killed around the placing of a quarantine file: whether
// `name` in the quarantine folder is that file (device, inode) holding
// `path`, and if so whether the executable is gone from `path`. One still
// there as the same file (originalDev, originalIno) with the checksum the
// quarantine file names is removed now, as the quarantine would have.
struct PlacedQuarantine {
    bool placed = false;
    bool executableGone = false;
};
PlacedQuarantine FinishPlacedQuarantine(const QuarantineConfig& config, const std::string& name, std::uint64_t dev,
                                        std::uint64_t ino, std::string_view path, std::uint64_t originalDev,
                                        std::uint64_t originalIno);

// After a process was killed while a file sat in a holding folder at `held`
// (as HoldNotes named it): the examined file (dev, ino) is removed, another
// file goes back to `path`, beside it when the name is taken. The holding
// folder is root's by its identity wherever it is in the drive root now.
// Returns the path a file was put back at; what cannot be settled is logged.
std::optional<std::string> SettleHeldFile(const QuarantineConfig& config, const std::string& held,
                                          std::uint64_t dev, std::uint64_t ino, std::string_view path);

// Logs what root's holding folders on the drive roots hold beyond `named`;
// it stays where it is.
void LogUnknownHeldFiles(const QuarantineConfig& config, const std::vector<std::string>& named);

// Removes quarantine files that were cut short (the sentry killed while
// copying) and returns the paths their headers name, to be judged again.
std::vector<std::string> RemoveQuarantineLeftovers(const std::string& quarantineDir);

enum class RestoreStatus {
    Restored,
    AlreadyExists,       // something stands at the path; nothing written
    NotInQuarantine,     // not a quarantine file inside the quarantine folder (or a link)
    FolderInaccessible,  // the folder to restore to cannot be opened
    ChecksumMismatch,    // the quarantine file's checksum is not the one named
    HeaderMismatch,      // the header names another path or checksum
    BadRestore,          // the restored bytes do not give the checksum; removed again
    Failed,              // reading or writing failed
};
const char* RestoreStatusText(RestoreStatus status);

// Restores quarantine file `quarantinePath` (checksum text `quarantineChecksum`)
// to `path`, which must be the path in its header, with checksum `checksum`.
// Writes a temporary file beside the target (its folder reached beneath the
// drive root with no link on the way), verifies it, gives it the original's
// owner and mode when they are known and renames it into place without
// replacing anything; the quarantine file is removed only then.
RestoreStatus KVUnquarantineFile(const QuarantineConfig& config, std::string_view quarantinePath,
                                 std::string_view quarantineChecksum, std::string_view path,
                                 std::string_view checksum);

// 1 when something (a file or a link) stands at the path.
int RestorePathExists(std::string_view path);

struct QuarantineHeader {
    std::string path;      // decoded
    std::string checksum;  // checksum text of the executable
    std::uint64_t length = 0;  // header bytes with the NUL
};
// Reads the header of an open quarantine file; nullopt when it has none.
std::optional<QuarantineHeader> ReadQuarantineHeader(int fd);

}  // namespace kelvara::quarantine
