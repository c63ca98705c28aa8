/*
 * Takes checksum snapshots of the executables on fixed drives and keeps one store per digest kind.
 * PerformChecksum announces an existing store and waits for ConfirmChecksum; without a store it
 * starts the walk itself. Walk sends files whose checksum the store lacks and keeps them in list_,
 * ValidateChecksum adds the checksums found valid to a temporary store, and EndRun sorts that and
 * makes it the store. A walk can have its own thread, so stateMutex_ guards the per-kind state,
 * nameMutex_ the last reported name, and walking_ keeps a second walk out.
 */
#include "clients/dorvagent_nonservice_consumer/audit/checksum_snapshot.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "clients/dorvagent_nonservice_consumer/audit/audit_text.h"
#include "clients/dorvagent_nonservice_consumer/audit/snapshot_walk.h"
#include "lists/list_files.h"
#include "platform/drives.h"
#include "support/ItQPX_Logging.h"
#include "support/Shautil.h"
#include "support/record_path.h"

namespace kelvara::agent {

namespace {

constexpr const char* kSource = "dorvagent_nonservice";
// A clear text must stay below 256,000 characters to fit the cipher field.
constexpr std::size_t kMaxMessageChars = 255999;

void Log(const char* function, const std::string& text, int level = QPX_LOG_DEBUG) {
    ItUpdateQPXLog(kSource, function, text.c_str(), level);
}

std::vector<std::string> Fields(const std::string& text) {
    std::vector<std::string> out;
    for (auto f : lists::SplitFields(text)) out.emplace_back(f);
    return out;
}

// A missing or non-numeric field reads as 0, so short messages need no check of their own.
long FieldLong(const std::vector<std::string>& f, std::size_t i) {
    return i < f.size() ? std::strtol(f[i].c_str(), nullptr, 10) : 0;
}

bool WriteAll(int fd, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        // write may take fewer bytes than asked, so the rest is offered again; an error or a count
        // of 0 ends the attempt as failed.
        const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Copies the store's bytes into the fresh temporary store.
void CopyInto(const std::string& from, int toFd) {
    const int in = open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (in < 0) return;
    char buf[65536];
    ssize_t n;
    std::size_t copied = 0;
    while ((n = read(in, buf, sizeof buf)) > 0) {
        if (!WriteAll(toFd, std::string(buf, static_cast<std::size_t>(n)))) {
            Log("EstablishTempFile", "WARNING: Unable to copy the checksum file to the new !", QPX_LOG_WARN);
            break;
        }
        // Counts a buffer only once it is written in full, so the cut below also removes what a
        // failed write left behind. With records of 169 bytes, 400 copied bytes are cut to 338,
        // which is two records.
        copied += static_cast<std::size_t>(n);
    }
    close(in);
    // Whole records only.
    if (ftruncate(toFd, static_cast<off_t>(copied - copied % kChecksumRecordSize)) != 0)
        Log("EstablishTempFile", "WARNING: Unable to copy the checksum file to the new !", QPX_LOG_WARN);
}

std::string FileDigestText(DigestKind kind, const std::string& path) {
    if (kind == DigestKind::Sha1) return FileChecksumText(path.c_str());
    // Room for 32 hexadecimal digits and the terminator.
    char md5[33];
    MD5FileText(path.c_str(), md5);
    return md5;
}

}  // namespace

ChecksumSnapshot::ChecksumSnapshot(AuditConfig config, AuditLink link, AuditDate* auditDate)
    : config_(std::move(config)), link_(std::move(link)), auditDate_(auditDate) {}

ChecksumSnapshot::~ChecksumSnapshot() {
    // The walk uses this object's members, so it must be over before anything is closed or
    // destroyed.
    WaitForWalk();
    CloseRun(DigestKind::Sha1);
    CloseRun(DigestKind::Md5);
}

void ChecksumSnapshot::WaitForWalk() {
    walkThread_.Stop();
}

void ChecksumSnapshot::CloseRun(DigestKind kind) {
    // Takes stateMutex_ itself, so callers must not hold it. The descriptors become -1, which
    // makes a second call do nothing.
    std::lock_guard<std::mutex> lock(stateMutex_);
    KindState& s = State(kind);
    if (s.tempFd >= 0) close(s.tempFd);
    if (s.invalidFd >= 0) close(s.invalidFd);
    s.tempFd = s.invalidFd = -1;
}

// The run's temporary store (a copy of the store) and an empty invalid file.
void ChecksumSnapshot::PrepareRun(DigestKind kind) {
    // Closes what an earlier run of this kind left open; its descriptors would be lost when the
    // new ones are stored.
    CloseRun(kind);
    const StoreFiles files = StoreFilesFor(kind, config_.installDir);
    std::lock_guard<std::mutex> lock(stateMutex_);
    KindState& s = State(kind);
    s.tempFd = EstablishTempFile(files.temp, files.store);
    // The old records are carried over because the temporary store later replaces the store as a
    // whole; without the copy only this run's checksums would remain.
    if (s.tempFd >= 0 && s.storeExists) CopyInto(files.store, s.tempFd);
    // Removing the name first and then creating it with O_EXCL means that an existing file or link
    // is never opened. If the creation fails, invalidFd stays -1 and ValidateChecksum writes no
    // lines for invalid files.
    unlink(files.invalid.c_str());
    s.invalidFd = open(files.invalid.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (s.invalidFd < 0) Log("PrepareRun", "Input file " + files.invalid + " cannot be opened", QPX_LOG_ERROR);
}

std::string ChecksumSnapshot::StoreDigest(DigestKind kind) const {
    return FileDigestText(kind, StoreFilesFor(kind, config_.installDir).store);
}

void ChecksumSnapshot::PerformChecksum(const std::string& text) {
    const auto f = Fields(text);
    // Type 10 asks for MD5; every other type that arrives here is treated as SHA-1.
    const DigestKind kind = FieldLong(f, 0) == 10 ? DigestKind::Md5 : DigestKind::Sha1;
    const Request request{kind, FieldLong(f, 1), static_cast<int>(FieldLong(f, 2))};
    if (walking_) {
        // The running walk clears the audit flags when it ends.
        Log("PerformChecksum", "A checksum walk is running; request refused.", QPX_LOG_WARN);
        return;
    }
    // Only MD5 gets this immediate answer on the control topic. For sequence 5 it reads
    // "10|5|0|-9999|28|5|0".
    if (kind == DigestKind::Md5) {
        char buf[128];
        std::snprintf(buf, sizeof buf, "%d|%ld|0|-9999|%d|%ld|0", 10, request.sequence, 28, request.sequence);
        link_.publish(AuditTopic::Control, buf);
    }
    link_.updateStatus(request.node, kAgentStatusBusy);
    const StoreFiles files = StoreFilesFor(kind, config_.installDir);
    struct stat st{};
    // Only a regular file counts as a store. With a link or a directory at that name, the request
    // goes on as if there were none.
    if (lstat(files.store.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        Log("PerformChecksum", "File " + files.store + " exists!");
        const long count = CountStoreRecords(files.store);
        {
            std::lock_guard<std::mutex> lock(stateMutex_);
            State(kind).storeExists = true;
            State(kind).recordCount = count;
        }
        char buf[256];
        std::snprintf(buf, sizeof buf, "%d|%ld|%d|%s|%ld", kind == DigestKind::Sha1 ? 23 : 22,
                      static_cast<long>(link_.nextSequence()), link_.nodeId(), StoreDigest(kind).c_str(), count);
        link_.publish(AuditTopic::Checksum, buf);
        return;  // the walk waits for the server's confirmation
    }
    {
        std::lock_guard<std::mutex> lock(stateMutex_);
        State(kind).storeExists = false;
        State(kind).recordCount = 0;
    }
    PrepareRun(kind);
    // MD5 walks on its own thread. A first SHA-1 walk runs on the caller's, so this call returns
    // only when it is finished; a SHA-1 walk started by ConfirmChecksum does get the thread.
    if (kind == DigestKind::Md5) {
        StartWalkThread(request);
    } else {
        walking_ = true;
        Walk(request);
    }
}

void ChecksumSnapshot::ConfirmChecksum(const std::string& text) {
    const auto f = Fields(text);
    const long type = FieldLong(f, 0);
    const DigestKind kind = type == 23 ? DigestKind::Sha1 : DigestKind::Md5;
    const long verdict = FieldLong(f, 3);
    if (verdict != 0) {
        Log("ConfirmChecksum",
            std::string(kind == DigestKind::Sha1 ? "CONFIRM_SHA1_FILE_VALUE" : "CONFIRM_MD5_FILE_VALUE") +
                " Response is not valid; it is: " + std::to_string(verdict));
        // No walk will follow that could clear the flag set when the SHA-1 request came in, so it
        // is cleared here.
        if (kind == DigestKind::Sha1) link_.setAuditRunning(false);
        return;
    }
    if (walking_) {
        Log("ConfirmChecksum", "A checksum walk is running; confirmation ignored.", QPX_LOG_WARN);
        return;
    }
    // The run's files are opened before the thread starts, so that the temporary store is there
    // when the first verdicts arrive for files the walk has sent.
    PrepareRun(kind);
    StartWalkThread(Request{kind, FieldLong(f, 1), static_cast<int>(FieldLong(f, 2))});
}

bool ChecksumSnapshot::StartWalkThread(const Request& request) {
    // Both callers have seen walking_ false, and clearing it is the last thing Walk does, so there
    // is at most the tail of an earlier walk left to wait for.
    WaitForWalk();
    // Set before the start: a short walk could otherwise clear the flag before it was set, and it
    // would then stay true.
    walking_ = true;
    if (walkThread_.Start("agent-checksum", [this, request] { Walk(request); })) return true;
    // Nothing runs: the run ends here, as a walk would, and the agent is
    // no longer busy with it.
    Log("StartWalkThread", "Could not start the checksum walk: " + walkThread_.error().message(), QPX_LOG_ERROR);
    CloseRun(request.kind);
    link_.updateStatus(request.node, kAgentStatusOk);
    if (request.kind == DigestKind::Sha1) link_.setAuditRunning(false);
    walking_ = false;
    return false;
}

// For MD5, sequence 9, node 3 and two files, the text starts "14|9|3|-9999|32|9|3|2|", followed by
// the audit date and the items. The sequence is the latest one handed out; a batch does not draw
// its own.
void ChecksumSnapshot::SendBatch(const Request& r, const std::string& items, int count) {
    const long seq = static_cast<long>(link_.currentSequence());
    char head[160];
    std::snprintf(head, sizeof head, "%d|%ld|%d|-9999|%d|%ld|%d|%d|", r.kind == DigestKind::Sha1 ? 15 : 14, seq,
                  r.node, r.kind == DigestKind::Sha1 ? 33 : 32, seq, r.node, count);
    link_.publish(AuditTopic::Checksum, head + auditDate_->get() + "|" + items);
}

void ChecksumSnapshot::Walk(const Request& r) {
    const bool sha1 = r.kind == DigestKind::Sha1;
    const StoreFiles files = StoreFilesFor(r.kind, config_.installDir);
    started_ = std::time(nullptr);
    Log("DetermineDrivesAndSnapshot", "The beginning time is: " + LastWriteText(started_));
    bool storeExists;
    {
        std::lock_guard<std::mutex> lock(stateMutex_);
        // From now on PercentageRequest answers with figures for this kind. storeExists is copied
        // so that the lock need not be held during the walk.
        State(r.kind).invoked = true;
        storeExists = State(r.kind).storeExists;
    }
    int storeFd = -1;
    long storeCount = 0;
    if (storeExists) {
        storeFd = open(files.store.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        // Without a readable store no file counts as known, so every executable found is reported.
        if (storeFd < 0) Log("DetermineDrivesAndSnapshot", "Input file " + files.store + " not found");
        else storeCount = CountStoreRecords(files.store);
    }
    const plat::DriveTable drives = plat::QueryDriveTable();
    for (std::size_t i = 0; i < drives.size(); ++i) {
        if (!drives[i].used() || drives[i].type != plat::DRIVE_FIXED) continue;
        std::uint64_t total = 0, freeBytes = 0;
        // Serves only as a test whether the drive answers; the sizes themselves are not used.
        if (!plat::GetDiskFreeSpaceEx(drives[i].root, nullptr, &total, &freeBytes)) continue;
        const unsigned threads = HashThreadsFor(drives[i].root, config_.hashThreads);
        WalkDrive(drives[i].root, r.kind, threads, [&](const WalkedDirectory& dir) {
            const std::string pathText = EscapePercent(EncodeRecordPath(dir.path));
            std::string items;
            int count = 0;
            for (const WalkedFile& file : dir.executables) {
                // Counted before the store is searched, because the progress figure is about files
                // seen and not only about new ones.
                ++total_;
                // The search goes by checksum alone, so a known file that was renamed or moved is
                // not reported again.
                if (storeFd >= 0 && FindTheChecksum(storeFd, storeCount, file.checksum)) continue;
                const std::string encoded = EncodeRecordPath(file.name);
                Checksum rec;
                rec.InternalSeqNum = static_cast<std::int32_t>(link_.nextSequence());
                // Only a SHA-1 walk without a store leaves "%" in names as it is; otherwise "a%b"
                // goes out as "a\%b". The same text is kept in list_, where ValidateChecksum looks
                // a file up by the name in the server's message.
                rec.SoftwareFilename = (sha1 && !storeExists) ? encoded : EscapePercent(encoded);
                rec.SoftwareFilePath = pathText;
                rec.SoftwareLastWriteTime = file.timeKnown ? LastWriteText(file.lastWrite) : "yyyy-mm-dd 00:00:00";
                (sha1 ? rec.Sha1Checksum : rec.Md5Checksum) = file.checksum;
                (sha1 ? rec.Sha1Request : rec.Md5Request) = 1;
                rec.FileSize = file.size;
                const std::string item = rec.SoftwareFilePath + "|" + rec.SoftwareFilename + "|" +
                                         rec.SoftwareLastWriteTime + "|" + file.checksum;
                // The 200 are kept free for the head and the date. With 255,600 characters
                // collected, an item of 255 would make 255,600 + 255 + 1 + 200 = 256,056, above
                // the limit, so the batch goes out first. The test on count prevents an empty
                // batch when a single item is too long by itself.
                if (count > 0 && items.size() + item.size() + 1 + 200 > kMaxMessageChars) {
                    SendBatch(r, items, count);  // an over-long directory goes out in several batches
                    items.clear();
                    count = 0;
                }
                items += (count ? "|" : "") + item;
                ++count;
                {
                    // ValidateChecksum compares verdicts with this name to see whether the last
                    // file has been answered.
                    std::lock_guard<std::mutex> lock(nameMutex_);
                    lastReported_ = rec.SoftwareFilename;
                }
                list_.Store(std::move(rec));
            }
            // Sends the rest of this directory; items and count are local to the call, so a batch
            // never mixes directories.
            if (count > 0) SendBatch(r, items, count);
        });
    }
    if (storeFd >= 0) close(storeFd);
    complete_ = true;
    Log("DetermineDrivesAndSnapshot", "The ending time is: " + LastWriteText(std::time(nullptr)));
    link_.updateStatus(r.node, kAgentStatusOk);
    if (sha1) {
        // For node 8 this is "11|0|8|-9999|57|3".
        char buf[96];
        std::snprintf(buf, sizeof buf, "%d|0|%d|-9999|%d|%d", 11, r.node, 57, 3);
        Log("DetermineDrivesAndSnapshot", std::string("SHA1 checksum complete msg is[") + buf + "]");
        link_.publish(AuditTopic::Control, buf);
        link_.setAuditRunning(false);
    }
    // Cleared last, so that new requests are refused and no run is ended while the closing
    // messages are still going out.
    walking_ = false;
}

void ChecksumSnapshot::ValidateChecksum(const std::string& text) {
    const auto f = Fields(text);
    const DigestKind kind = FieldLong(f, 0) == 19 ? DigestKind::Sha1 : DigestKind::Md5;
    const bool sha1 = kind == DigestKind::Sha1;
    const int node = static_cast<int>(FieldLong(f, 2));
    const long items = FieldLong(f, 3);
    std::string lastName;
    for (long i = 0; i < items; ++i) {
        // Four fields come first (type, sequence, node, number of items), then three for each
        // item: verdict, name, checksum. The second item, i = 1, therefore starts at field 7.
        const std::size_t at = 4 + 3 * static_cast<std::size_t>(i);
        // An item count larger than the message ends the loop at the first incomplete item.
        if (at + 2 >= f.size()) break;
        const long verdict = std::strtol(f[at].c_str(), nullptr, 10);
        const std::string& name = f[at + 1];
        const std::string& checksum = f[at + 2];
        lastName = name;
        // Takes the entry out of the list, so when several directories hold a file of the same
        // name, each verdict uses up one of them.
        std::optional<Checksum> rec = list_.TakeFirstByName(name);
        int type;
        if (verdict != 0) {
            Log("ValidateChecksum", "File " + name + (sha1 ? " has invalid SHA1 checksum " : " has invalid MD5 checksum ") +
                                        checksum);
            if (sha1) std::printf("DetermineValidSha1Checksum: File %s has invalid SHA1 checksum %s\n", name.c_str(),
                                  checksum.c_str());
            const std::string line = rec ? "\"" + name + "\", \"" + rec->SoftwareLastWriteTime + "\", \"" + checksum + "\""
                                         : "\"" + name + "\",\"\",\"" + checksum + "\"";
            std::lock_guard<std::mutex> lock(stateMutex_);
            // One line per rejected file: name, last write time and checksum, with an empty time
            // when the name is not in list_.
            if (State(kind).invalidFd >= 0) WriteAll(State(kind).invalidFd, line + "\n");
            type = sha1 ? 17 : 16;
        } else {
            Log("ValidateChecksum", "File " + name + (sha1 ? " has valid SHA1 checksum " : " has valid MD5 checksum ") +
                                        checksum);
            std::lock_guard<std::mutex> lock(stateMutex_);
            KindState& s = State(kind);
            // The server's valid checksum joins the run's store.
            if (s.tempFd >= 0) {
                // The index passed on is the number of records already there, so the record is
                // appended: with 169-byte records, 338 bytes give index 2, the third place. The
                // file is out of order until EndRun sorts it.
                const ChecksumRecord record = MakeChecksumRecord(checksum, name);
                struct stat st{};
                if (fstat(s.tempFd, &st) == 0)
                    PutRecord(s.tempFd, static_cast<long>(st.st_size / static_cast<off_t>(kChecksumRecordSize)), record);
            }
            ++s.recordCount;
            type = sha1 ? 15 : 14;
        }
        // Names that were not in list_ get no answer. The section code is the type plus 18, for
        // example 15 and 33 for a valid SHA-1 checksum or 16 and 34 for an invalid MD5 one.
        if (rec) {
            const long seq = static_cast<long>(link_.currentSequence());
            char head[160];
            std::snprintf(head, sizeof head, "%d|%ld|%d|-9999|%d|%ld|%d|", type, seq, node, type + 18, seq, node);
            link_.publish(AuditTopic::Checksum, head + rec->SoftwareFilePath + "|" + rec->SoftwareFilename + "|" +
                                                    rec->SoftwareLastWriteTime + "|" +
                                                    (sha1 ? rec->Sha1Checksum : rec->Md5Checksum));
        }
    }
    std::string last;
    {
        std::lock_guard<std::mutex> lock(nameMutex_);
        last = lastReported_;
    }
    Log("ValidateChecksum", "g_ChecksumIsComplete is " + std::to_string(complete_ ? 1 : 0));
    // The run ends only after the walk is over, and then when the message's last name is the last
    // one reported or when no file is left waiting. A message without items never ends it.
    if (complete_ && !walking_ && !lastName.empty() && (lastName == last || list_.size() == 0)) EndRun(kind, node);
}

void ChecksumSnapshot::EndRun(DigestKind kind, int node) {
    link_.updateStatus(node, kAgentStatusOk);
    const StoreFiles files = StoreFilesFor(kind, config_.installDir);
    {
        std::lock_guard<std::mutex> lock(stateMutex_);
        KindState& s = State(kind);
        if (s.tempFd >= 0) {
            struct stat st{};
            const long records = fstat(s.tempFd, &st) == 0 ? static_cast<long>(st.st_size / 169) : 0;
            // New records were appended behind the copied ones, so the order has to be restored;
            // fewer than two records are in order already.
            if (records >= 2) SortChecksumFile(s.tempFd, 0, records - 1);
            // Brings the records to disk before this file takes the place of the store.
            fsync(s.tempFd);
        }
    }
    // Noted before CloseRun resets the descriptor. Once a run has ended there is no temporary
    // store, so a repeated call stops at the next test and leaves the store alone.
    const bool hadTemp = State(kind).tempFd >= 0;
    CloseRun(kind);
    if (!hadTemp || !MakeTempFileThePrimary(files.temp, files.store)) return;
    struct stat st{};
    if (lstat(files.store.c_str(), &st) != 0) {
        Log("EndRun", kind == DigestKind::Sha1 ? "The SHA1 values file does not exist" : "The MD5 values file does not exist",
            kind == DigestKind::Sha1 ? QPX_LOG_ERROR : QPX_LOG_DEBUG);
        return;
    }
    Log("EndRun", "File " + files.store + " exists!");
    const long count = CountStoreRecords(files.store);
    {
        std::lock_guard<std::mutex> lock(stateMutex_);
        State(kind).storeExists = true;
        State(kind).recordCount = count;
    }
    const long seq = static_cast<long>(link_.nextSequence());
    const int nodeId = link_.nodeId();
    char buf[256];
    // For MD5, sequence 9, node 3 and 120 records this gives "12|9|3|-9999|30|9|3|", then the new
    // store's digest and "|120".
    std::snprintf(buf, sizeof buf, "%d|%ld|%d|-9999|%d|%ld|%d|%s|%ld", kind == DigestKind::Sha1 ? 13 : 12, seq, nodeId,
                  kind == DigestKind::Sha1 ? 31 : 30, seq, nodeId, StoreDigest(kind).c_str(), count);
    link_.publish(AuditTopic::Checksum, buf);
}

void ChecksumSnapshot::PercentageRequest(const std::string& text) {
    const auto f = Fields(text);
    const bool sha1 = FieldLong(f, 0) != 24;
    const DigestKind kind = sha1 ? DigestKind::Sha1 : DigestKind::Md5;
    const long seq = FieldLong(f, 1);
    const int node = static_cast<int>(FieldLong(f, 2));
    bool invoked;
    long count;
    {
        std::lock_guard<std::mutex> lock(stateMutex_);
        invoked = State(kind).invoked;
        count = State(kind).recordCount;
    }
    const int type = sha1 ? 25 : 24, code = sha1 ? 41 : 40;
    Log("CalculateChecksumStatusRequest", "g_ChecksumTotal is: " + std::to_string(total_.load()) +
                                              " and g_Sha1FileRecordCount is: " + std::to_string(count));
    char buf[200];
    if (invoked) {
        // Elapsed time within the day, as the kit's date difference gives it.
        const long elapsed = static_cast<long>(std::time(nullptr) - started_);
        // After 90,000 seconds, 3,600 remain within the day, which gives 60 minutes.
        const long minutes = (elapsed % 86400) / 60;
        // With no records to compare against, 100 is reported, which also avoids a division by
        // zero.
        const long percent = count <= 0 ? 100 : 100 * (total_.load() / count);
        std::snprintf(buf, sizeof buf, "%d|%ld|%d|-9999|%d|%ld|0|%d|%ld|%ld", type, seq, node, code, seq, node,
                      minutes, percent);
    } else {
        // No walk of this kind has begun yet: -1 stands in the place of the minutes and 0 in that
        // of the percentage.
        std::snprintf(buf, sizeof buf, "%d|%ld|%d|-9999|%d|%ld|0|%d|-1|0", type, seq, node, code, seq, node);
    }
    Log("CalculateChecksumStatusRequest",
        std::string(sha1 ? "SHA1_PERCENTAGE_COMPLETE message is: [" : "MD5_PERCENTAGE_COMPLETE message is: [") + buf + "]");
    link_.publish(AuditTopic::PctComplete, buf);
}

}  // namespace kelvara::agent
