// brandel killed at any moment of a burst of new executables and started
// again: every file it saw is judged, every report record reaches the agent or
// a cache file, and none of either comes twice.
#include <fcntl.h>
#include <sys/inotify.h>
#include <poll.h>
#include <unistd.h>

#include <csignal>
#include <functional>
#include <map>
#include <thread>

#include "brandel_fixture.h"
#include "channels/local_channels.h"
#include "clients/dorvzezizavazorov_consumer/agent_reports.h"
#include "quarantine/holding_place.h"
#include "quarantine/quarantine.h"
#include "clients/dorvzezizavazorov_consumer/work_journal.h"
#include "clients/dorvzezizavazorov_consumer/zezizav_objects.h"
#include "sentry_fixture.h"

using sentry_test::Brandel;
using sentry_test::PeerProcess;

namespace {

enum { kTime, kPath, kModified, kCreated, kSize, kSum, kQPath, kQSum, kError };

class Restarts : public Brandel {
protected:
    // n new executables written straight onto the drive, as fast as it goes.
    std::vector<std::string> WriteBurst(const std::string& tag, int n) {
        std::vector<std::string> paths;
        for (int i = 0; i < n; ++i) {
            paths.push_back(drive + tag + "-" + std::to_string(i));
            const std::string bytes = kElf + "burst " + paths.back() + "\n";
            const int fd = ::open(paths.back().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0755);
            EXPECT_GE(fd, 0) << paths.back();
            if (fd < 0) break;
            EXPECT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
            ::close(fd);
        }
        return paths;
    }
    // Waits until the running sentry has taken note of every file of the
    // burst: noted as seen in its work journal, or judged already. A file
    // whose event a killed run never took is not seen by the next run (the
    // watch sees what arrives while it runs), so the kills start from here.
    void WaitBurstNoted(const std::vector<std::string>& burst, const std::function<bool(const std::string&)>& judged) {
        std::string unnoted;
        EXPECT_TRUE(WaitUntil([&] {
            const std::string journal = ReadFile(install + "/MSJOURNAL.txt");
            unnoted.clear();
            for (const auto& p : burst)
                if (journal.find(p + "\n") == std::string::npos && !judged(p)) unnoted += p + " ";
            return unnoted.empty();
        }, 120000)) << "the sentry never took note of " << unnoted;
    }
    static void AddRecords(std::map<std::string, int>& counts, const std::string& text) {
        for (const auto& r : Records(text)) ++counts[r[kPath]];
    }
    // The records the agent printed so far; true when it also said `word`.
    static bool TakeAgentRecords(PeerProcess& agent, std::map<std::string, int>& counts, int waitMs = 200,
                                 const char* word = nullptr) {
        bool said = false;
        for (const std::string& line : agent.TakeLines(waitMs)) {
            if (line.rfind("RECORD:", 0) == 0) AddRecords(counts, line.substr(7));
            if (word && line == word) said = true;
        }
        return said;
    }
    std::map<std::string, int> CachedRecords() const {
        std::map<std::string, int> counts;
        for (const char* name : {"/MSEC.txt", "/MSBUFF.txt"})
            if (fs::exists(install + name)) AddRecords(counts, ReadFile(install + name));
        return counts;
    }
    // Files of the burst with no record, and with more than one.
    static std::string Missing(const std::vector<std::string>& paths, const std::map<std::string, int>& counts) {
        std::string out;
        for (const auto& p : paths)
            if (!counts.count(p)) out += p + " ";
        return out;
    }
    static std::string Twice(const std::map<std::string, int>& counts) {
        std::string out;
        for (const auto& [p, n] : counts)
            if (n > 1) out += p + " x" + std::to_string(n) + " ";
        return out;
    }
    // Waits until `count` reaches `goal`, as long as it grows: a burst takes
    // as long as the machine needs, but one that stands still for
    // `stillMs` has stopped.
    static bool WaitWhileGrowing(const std::function<std::size_t()>& count, std::size_t goal, int stillMs = 60000) {
        std::size_t last = count();
        auto grew = std::chrono::steady_clock::now();
        while (last < goal) {
            if (std::chrono::steady_clock::now() - grew > std::chrono::milliseconds(stillMs)) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            if (const std::size_t now = count(); now != last) {
                last = now;
                grew = std::chrono::steady_clock::now();
            }
        }
        return true;
    }
    // Waits until the agent has a record of every file of the burst, stops
    // the sentry and checks: each file quarantined, with one record at the
    // agent or in a cache file.
    void StopWhenAllQuarantinedAndReported(PeerProcess& sentry, PeerProcess& agent, const std::vector<std::string>& burst,
                                           std::map<std::string, int>& received) {
        EXPECT_TRUE(WaitWhileGrowing([&] {
            TakeAgentRecords(agent, received, 50);
            return received.size();
        }, burst.size())) << "records at the agent stood still for a minute at " << received.size() << " of "
                          << burst.size();
        // Cache files still being replayed hold lines the agent already took.
        EXPECT_TRUE(WaitUntil([&] {
            TakeAgentRecords(agent, received, 50);
            return !fs::exists(install + "/MSEC.txt") && !fs::exists(install + "/MSBUFF.txt");
        }, 120000)) << "the cache files were never emptied";
        TakeAgentRecords(agent, received, 500);
        StopAndExpectZero(sentry.child());
        for (const auto& [p, n] : CachedRecords()) received[p] += n;
        EXPECT_EQ(Missing(burst, received), "");
        EXPECT_EQ(Twice(received), "");
        std::string left;
        for (const auto& p : burst)
            if (fs::exists(p)) left += p + " ";
        EXPECT_EQ(left, "");
    }
    void HeldFilesSettle(bool renamedAway);
    // The quarantine the sentry makes for the drive, its folder made.
    kelvara::quarantine::QuarantineConfig DriveQuarantine() const {
        kelvara::quarantine::QuarantineConfig config;
        config.quarantineDir = quarantineDir + "/";
        config.driveRoots = {drive};
        // The holding folders are remembered where the sentry looks for them.
        config.holding = std::make_shared<kelvara::quarantine::HoldingPlaces>(install + "/MSHOLDING.txt");
        fs::create_directories(quarantineDir);
        return config;
    }
    // Each file of the quarantine folder with its header, if it has one.
    void ForEachQuarantineFile(
        const std::function<void(const fs::path&, const std::optional<kelvara::quarantine::QuarantineHeader>&)>& fn) const {
        for (const auto& e : fs::directory_iterator(quarantineDir)) {
            const int fd = ::open(e.path().c_str(), O_RDONLY | O_CLOEXEC);
            const auto header = fd >= 0 ? kelvara::quarantine::ReadQuarantineHeader(fd) : std::nullopt;
            if (fd >= 0) ::close(fd);
            fn(e.path(), header);
        }
    }
    // The journal line the sentry writes before a quarantine file takes its
    // name: the record less its last field.
    static std::string PlacingLine(std::uint64_t seq, const std::string& fts, const std::string& path,
                                   const kelvara::quarantine::QuarantinePlacing& p) {
        const std::string record = fts + "|" + kelvara::EncodeRecordPath(path) + "|" + fts + "|" + fts + "|1|" +
                                   p.result.quarantineChecksum + "|" +
                                   kelvara::EncodeRecordPath(p.result.quarantinePath) + "|" +
                                   p.result.quarantineChecksum + "|";
        return "Q|" + std::to_string(seq) + "|" + std::string(p.name) + "|" + std::to_string(p.file.st_dev) + "|" +
               std::to_string(p.file.st_ino) + "|" + std::to_string(p.original.st_dev) + "|" +
               std::to_string(p.original.st_ino) + "|" + kelvara::EncodeRecordPath(path) + "|" + record + "\n";
    }
    std::unique_ptr<PeerProcess> agent, desktop;
    std::map<std::string, int> received;  // records the agent printed, per path
    std::unique_ptr<PeerProcess> StartLinkedWithList() {
        WriteLists({Prepare("listed", kElf)}, {});
        return StartLinked(agent, desktop);
    }
    // A list load the agent sent that no sentry has taken yet.
    static bool CommandWaits() {
        kelvara::SlotChannel slot;
        if (slot.Open(kelvara::names::kAgentToZezizavAzorov) != 1) return false;
        const bool waits = slot.TryTakeReader(0);
        if (waits) slot.ReleaseReader();
        slot.Close();
        return waits;
    }
    // A restart linked to the running agent: the first attach needs no
    // handshake; the agent's list load lets it decide. (The stand-in agent
    // reads no reports while it waits to send a command, so a second command
    // is never queued behind one a killed sentry left.)
    std::unique_ptr<PeerProcess> RestartLinked(PeerProcess& agent, std::map<std::string, int>& received) {
        auto sentry = StartBrandel();
        EXPECT_TRUE(WaitSentryUp(sentry->child()));
        if (CommandWaits()) return sentry;
        Drop(install + "/AGENT_COMMAND", "LOAD_WHITE_LIST|");
        EXPECT_TRUE(WaitUntil([&] { return TakeAgentRecords(agent, received, 50, "SENT"); }));
        return sentry;
    }
};

// Stand-alone and only reporting, so a file judged twice would show as a
// second record: a kill while the burst is decided, one while the earlier
// run's work is taken up, and one a little later.
TEST_F(Restarts, KillsDuringABurstLoseNoFileAndNoRecordAndDoubleNone) {
    WriteFile(install + "/malware_sentry_config.ini", "QUARANTINE_DEFAULT=0\r\n");
    WriteLists({Prepare("listed", kElf)}, {});
    auto sentry = StartBrandel();
    ASSERT_TRUE(WaitSentryUp(sentry->child()));
    // Deciding once a probe has its record (one written before the watch
    // began is never seen).
    int polls = 0;
    std::string probe;
    ASSERT_TRUE(WaitUntil([&] {
        if (polls++ % 20 == 0) WriteFile(probe = drive + kProbe + std::to_string(polls), kElf + "probe\n");
        return fs::exists(install + "/MSEC.txt") && ReadFile(install + "/MSEC.txt").find(probe) != std::string::npos;
    }));

    const std::vector<std::string> burst = WriteBurst("burst", 200);
    WaitBurstNoted(burst, [&](const std::string& p) { return ReadFile(install + "/MSEC.txt").find(p + "|") != std::string::npos; });
    for (int killAfterMs : {60, 40, 250}) {
        std::this_thread::sleep_for(std::chrono::milliseconds(killAfterMs));
        Kill(*sentry);
        sentry = StartBrandel();
        ASSERT_TRUE(WaitSentryUp(sentry->child()));
    }
    EXPECT_TRUE(WaitWhileGrowing([&] { return CachedRecords().size(); }, burst.size()))
        << "cached records stood still for a minute at " << CachedRecords().size() << " of " << burst.size();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // room for a second record
    StopAndExpectZero(sentry->child());
    const auto counts = CachedRecords();
    EXPECT_EQ(Missing(burst, counts), "");
    EXPECT_EQ(Twice(counts), "");
    for (const auto& p : burst) EXPECT_TRUE(fs::exists(p)) << p;
    EXPECT_FALSE(fs::exists(install + "/MSJOURNAL.txt") && fs::file_size(install + "/MSJOURNAL.txt") > 0)
        << ReadFile(install + "/MSJOURNAL.txt");
}

// Linked to a running agent and quarantining: records reach the agent or
// wait in a cache file for it, across kills.
TEST_F(Restarts, KillsWhileLinkedLoseNoQuarantineRecord) {
    auto sentry = StartLinkedWithList();

    const std::vector<std::string> burst = WriteBurst("linked", 200);
    WaitBurstNoted(burst, [](const std::string& p) { return !fs::exists(p); });
    for (int killAfterMs : {50, 150}) {
        std::this_thread::sleep_for(std::chrono::milliseconds(killAfterMs));
        Kill(*sentry);
        TakeAgentRecords(*agent, received, 0);
        sentry = RestartLinked(*agent, received);
    }
    StopWhenAllQuarantinedAndReported(*sentry, *agent, burst, received);
}

// A burst of 10,000 while the agent turns busy for a while: each file is
// decided once, and every record reaches the agent.
TEST_F(Restarts, LargeBurstWithABusyAgentDecidesEachFileOnce) {
    auto sentry = StartLinkedWithList();

    const std::vector<std::string> burst = WriteBurst("large", 10000);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    Drop(install + "/AGENT_BUSY", "");
    ASSERT_TRUE(WaitUntil([&] { return TakeAgentRecords(*agent, received, 50, "BUSY"); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    fs::remove(install + "/AGENT_BUSY");
    StopWhenAllQuarantinedAndReported(*sentry, *agent, burst, received);
}

// A sentry killed while it carried out an agent command leaves the command
// slot's writer taken; the next sentry frees it, and the same running agent
// can send again.
TEST_F(Restarts, AgentCommandsFlowAgainAfterAKillInsideACommand) {
    auto sentry = StartLinkedWithList();
    Kill(*sentry);
    // What the dead sentry held: a command it had taken and not finished.
    Drop(install + "/AGENT_COMMAND", "LOAD_WHITE_LIST|");
    ASSERT_TRUE(WaitUntil([&] { return TakeAgentRecords(*agent, received, 50, "SENT"); }));
    {
        kelvara::SlotChannel slot;
        ASSERT_EQ(slot.Open(kelvara::names::kAgentToZezizavAzorov), 1);
        ASSERT_TRUE(slot.TryTakeReader(5000));
        slot.Close();
    }
    sentry = RestartLinked(*agent, received);
    WaitDeciding();
    StopAndExpectZero(sentry->child());
}

// A sentry killed while it quarantined: noted before the quarantine file
// took its name, and stopped before the rename, before the executable's
// removal, or after it. The next start leaves each executable with one
// quarantine file and one record, and removes what the kill left behind.
TEST_F(Restarts, AQuarantineCutShortByAKillEndsWithOneCopyAndOneRecord) {
    WriteLists({Prepare("listed", kElf)}, {});
    enum Stop { BeforeRename, BeforeRemoval, AfterRemoval };
    struct Stopped {};
    const kelvara::quarantine::QuarantineConfig config = DriveQuarantine();
    std::string journal;
    std::vector<std::string> paths;
    std::uint64_t seq = 0;
    for (Stop stop : {BeforeRename, BeforeRemoval, AfterRemoval}) {
        const std::string path = drive + "cut-" + std::to_string(stop);
        WriteFile(path, kElf + "cut short " + path);
        paths.push_back(path);
        const std::string fts = LocalTimestamp();
        journal += "S|" + fts + "|" + kelvara::EncodeRecordPath(path) + "\n";
        kelvara::quarantine::QuarantineConfig c = config;
        c.onPlacing = [&](const kelvara::quarantine::QuarantinePlacing& p) {
            journal += PlacingLine(++seq, fts, path, p);
            if (stop == BeforeRename) throw Stopped{};
        };
        if (stop == BeforeRemoval) c.beforeRemove = [] { throw Stopped{}; };
        if (stop == AfterRemoval) {
            EXPECT_EQ(KVQuarantineFile(c, path, Checksum(path)).removed, 1);
        } else {
            EXPECT_THROW(KVQuarantineFile(c, path, Checksum(path)), Stopped);
        }
    }
    WriteFile(install + "/MSJOURNAL.txt", journal);

    auto sentry = StartBrandel();
    ASSERT_TRUE(WaitSentryUp(sentry->child()));
    EXPECT_TRUE(WaitUntil([&] {
        const auto counts = CachedRecords();
        return std::all_of(paths.begin(), paths.end(), [&](const auto& p) { return counts.count(p) > 0; });
    })) << ReadFile(install + "/MSEC.txt");
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // room for a second quarantine
    StopAndExpectZero(sentry->child());

    EXPECT_EQ(Twice(CachedRecords()), "");
    std::map<std::string, int> copies;
    std::string others;
    ForEachQuarantineFile([&](const fs::path& file, const std::optional<kelvara::quarantine::QuarantineHeader>& header) {
        if (header && file.filename().string().rfind("KVMSB_", 0) == 0)
            ++copies[header->path];
        else
            others += file.filename().string() + " ";
    });
    EXPECT_EQ(others, "");
    for (const auto& p : paths) {
        EXPECT_FALSE(fs::exists(p)) << p;
        EXPECT_EQ(copies[p], 1) << p;
    }
    // Each record names the quarantine file that holds its executable.
    for (const auto& r : StandAloneRecords()) {
        const std::string q = kelvara::DecodeRecordPath(r[kQPath]);
        ASSERT_TRUE(fs::exists(q)) << q;
        EXPECT_EQ(Checksum(q), r[kQSum]);
        EXPECT_EQ(r[kError], "0");
    }
}

// A sentry killed while a second name of a file joined the quarantine copy
// its first name went to: noted before the name went into the copy's list of
// names, and stopped before that, before the name's removal, or after it. The
// next start finishes a listed name from the copy (removed, one record naming
// that copy, no second copy) and judges an unlisted one again.
TEST_F(Restarts, AKillWhileASecondNameJoinsItsCopyIsFinishedFromTheCopysNames) {
    WriteLists({Prepare("listed", kElf)}, {});
    enum Stop { BeforeListed, ListedBeforeRemoval, ListedAfterRemoval };
    struct Stopped {};
    const kelvara::quarantine::QuarantineConfig config = DriveQuarantine();
    std::string journal;
    std::map<Stop, std::string> seconds, copyOf, bytesOf;
    std::uint64_t seq = 0;
    for (Stop stop : {BeforeListed, ListedBeforeRemoval, ListedAfterRemoval}) {
        const std::string first = drive + "joined-" + std::to_string(stop);
        const std::string second = first + ".second";
        const std::string bytes = kElf + "two names of " + first;
        WriteFile(first, bytes);
        ASSERT_EQ(::link(first.c_str(), second.c_str()), 0);
        seconds[stop] = second;
        bytesOf[stop] = bytes;
        const auto done = KVQuarantineFile(config, first, Checksum(first));
        ASSERT_EQ(done.removed, 1) << first;
        copyOf[stop] = done.quarantinePath;

        const std::string fts = LocalTimestamp();
        journal += "S|" + fts + "|" + kelvara::EncodeRecordPath(second) + "\n";
        kelvara::quarantine::QuarantineConfig c = config;
        c.onPlacing = [&](const kelvara::quarantine::QuarantinePlacing& p) {
            EXPECT_EQ(config.quarantineDir + std::string(p.name), copyOf[stop]) << "the copy is shared";
            journal += PlacingLine(++seq, fts, second, p);
            if (stop == BeforeListed) throw Stopped{};
        };
        if (stop == ListedBeforeRemoval) c.beforeRemove = [] { throw Stopped{}; };
        if (stop == ListedAfterRemoval) {
            const auto joined = KVQuarantineFile(c, second, Checksum(second));
            EXPECT_EQ(joined.removed, 1);
            EXPECT_EQ(joined.quarantinePath, copyOf[stop]);
        } else {
            EXPECT_THROW(KVQuarantineFile(c, second, Checksum(second)), Stopped);
        }
    }
    WriteFile(install + "/MSJOURNAL.txt", journal);

    auto sentry = StartBrandel();
    ASSERT_TRUE(WaitSentryUp(sentry->child()));
    EXPECT_TRUE(WaitUntil([&] {
        const auto counts = CachedRecords();
        return std::all_of(seconds.begin(), seconds.end(), [&](const auto& s) { return counts.count(s.second) > 0; }) &&
               fs::file_size(install + "/MSJOURNAL.txt") == 0;
    })) << "a record of each second name and an empty journal: " << ReadFile(install + "/MSJOURNAL.txt");
    StopAndExpectZero(sentry->child());

    EXPECT_EQ(Twice(CachedRecords()), "");
    std::map<std::string, std::vector<std::string>> recordOf;
    for (const auto& r : StandAloneRecords()) recordOf[kelvara::DecodeRecordPath(r[kPath])] = r;
    std::map<std::string, int> copies;  // quarantine files by body
    ForEachQuarantineFile([&](const fs::path& file, const std::optional<kelvara::quarantine::QuarantineHeader>& header) {
        if (header) ++copies[ReadFile(file.string()).substr(header->length)];
    });
    for (const auto& [stop, second] : seconds) {
        SCOPED_TRACE(second);
        EXPECT_FALSE(fs::exists(second));
        auto& r = recordOf[second];
        r.resize(kError + 1);
        EXPECT_EQ(r[kError], "0");
        // Each record names a quarantine file that holds the file.
        const std::string q = kelvara::DecodeRecordPath(r[kQPath]);
        ASSERT_TRUE(fs::exists(q)) << q;
        EXPECT_EQ(Checksum(q), r[kQSum]);
        if (stop != BeforeListed) {
            EXPECT_EQ(q, copyOf[stop]);
            EXPECT_EQ(copies[bytesOf[stop]], 1);
        }
    }
}

// A sentry killed while it removed a quarantined executable: noted before
// the name moved into the holding folder, and stopped before the move, with
// the executable held, or with a user's file held that took the name just
// before the move (a document; an unlisted program whose name is then taken
// again). The next start removes only the examined file, puts the other back
// under its name (beside it when taken) and judges it again, reports each
// executable once, and
// leaves a held file no journal line names where it is, naming it in the log.
// The same when the drive root's owner renamed the holding folder meanwhile:
// it is found by its identity.
void Restarts::HeldFilesSettle(bool renamedAway) {
    WriteLists({Prepare("listed", kElf)}, {});
    // The sentries' log, for this test only: a later test's sentry whose
    // output no one reads would stall on a full pipe.
    struct DebugLog {
        DebugLog() { ::setenv("KELVARA_LOG_DEBUG", "1", 1); }
        ~DebugLog() { ::unsetenv("KELVARA_LOG_DEBUG"); }
    } debugLog;
    enum Stop { BeforeMove, ExaminedHeld, OtherHeld, OtherHeldNameTaken };
    struct Stopped {};
    const kelvara::quarantine::QuarantineConfig config = DriveQuarantine();
    std::string journal;
    std::vector<std::string> paths;
    std::uint64_t seq = 0;
    std::string hold;  // root's holding folder, as the quarantine named it
    const std::string document = "a user's document\n";
    const std::string program = kElf + "another program\n";
    for (Stop stop : {BeforeMove, ExaminedHeld, OtherHeld, OtherHeldNameTaken}) {
        const std::string path = drive + "held-" + std::to_string(stop);
        WriteFile(path, kElf + "held " + path);
        paths.push_back(path);
        const std::string fts = LocalTimestamp();
        journal += "S|" + fts + "|" + kelvara::EncodeRecordPath(path) + "\n";
        kelvara::quarantine::QuarantineConfig c = config;
        c.onPlacing = [&](const kelvara::quarantine::QuarantinePlacing& p) { journal += PlacingLine(++seq, fts, path, p); };
        c.holdNotes.holding = [&](const kelvara::quarantine::QuarantineHolding& h) {
            hold = fs::path(std::string(h.held)).parent_path().string() + "/";
            journal += "H|" + std::to_string(h.original.st_dev) + "|" + std::to_string(h.original.st_ino) + "|" +
                       kelvara::EncodeRecordPath(std::string(h.held)) + "|" +
                       kelvara::EncodeRecordPath(std::string(h.path)) + "\n";
            if (stop == OtherHeld || stop == OtherHeldNameTaken) {
                WriteFile(path + ".new", stop == OtherHeld ? document : program);
                ASSERT_EQ(::rename((path + ".new").c_str(), path.c_str()), 0);
            }
            if (stop != BeforeMove) {
                ASSERT_EQ(::rename(path.c_str(), std::string(h.held).c_str()), 0) << h.held;
            }
            if (stop == OtherHeldNameTaken) WriteFile(path, "taken meanwhile\n");
            throw Stopped{};
        };
        EXPECT_THROW(KVQuarantineFile(c, path, Checksum(path)), Stopped);
    }
    ASSERT_TRUE(fs::is_directory(hold));
    WriteFile(hold + "stray", "of unknown origin\n");
    WriteFile(install + "/MSJOURNAL.txt", journal);
    if (renamedAway) {
        // The drive root is the user's: they rename root's folder in it.
        const uid_t uid = static_cast<uid_t>(60000 + getpid() % 5000);
        ASSERT_EQ(::chmod(root.path().c_str(), 0755), 0);
        ASSERT_EQ(::chown(drive.c_str(), uid, uid), 0);
        const std::string away = drive + "renamed-away/";
        ASSERT_TRUE(AsUser(uid, uid, [&] { return ::rename(hold.c_str(), away.c_str()) == 0; }));
        hold = away;
    }

    auto sentry = StartBrandel();
    ASSERT_TRUE(WaitSentryUp(sentry->child()));
    // Settled once every record is cached and the files put back were judged.
    const std::string kept = paths[OtherHeldNameTaken] + ".kelvara-kept-1";
    EXPECT_TRUE(WaitUntil([&] {
        const auto counts = CachedRecords();
        return std::all_of(paths.begin(), paths.end(), [&](const auto& p) { return counts.count(p) > 0; }) &&
               counts.count(kept) > 0 &&
               fs::file_size(install + "/MSJOURNAL.txt") == 0;
    })) << "records of the held files and an empty journal: " << ReadFile(install + "/MSJOURNAL.txt");
    StopAndExpectZero(sentry->child());

    EXPECT_EQ(Twice(CachedRecords()), "");
    std::map<std::string, std::string> error;
    for (const auto& r : StandAloneRecords()) error[kelvara::DecodeRecordPath(r[kPath])] = r[kError];
    EXPECT_FALSE(fs::exists(paths[BeforeMove]));
    EXPECT_FALSE(fs::exists(paths[ExaminedHeld]));
    EXPECT_EQ(error[paths[BeforeMove]], "0");
    EXPECT_EQ(error[paths[ExaminedHeld]], "0");
    EXPECT_EQ(ReadFile(paths[OtherHeld]), document);
    EXPECT_EQ(error[paths[OtherHeld]], "1");
    EXPECT_EQ(ReadFile(paths[OtherHeldNameTaken]), "taken meanwhile\n");
    // The program put back beside the name was judged again: quarantined.
    EXPECT_FALSE(fs::exists(kept));
    EXPECT_EQ(error[kept], "0");
    std::map<std::string, std::string> copies;
    ForEachQuarantineFile([&](const fs::path& file, const std::optional<kelvara::quarantine::QuarantineHeader>& header) {
        if (header) copies[header->path] = ReadFile(file.string()).substr(header->length);
    });
    EXPECT_EQ(copies[kept], program);
    // Beside root's own file that keeps the folder from being removed.
    std::string held;
    for (const auto& e : fs::directory_iterator(hold))
        if (e.path().filename() != kelvara::quarantine::kHoldKeepName) held += e.path().filename().string() + " ";
    EXPECT_EQ(held, "stray ");
    EXPECT_TRUE(fs::is_regular_file(hold + std::string(kelvara::quarantine::kHoldKeepName)));
    EXPECT_EQ(ReadFile(hold + "stray"), "of unknown origin\n");
    std::string log;
    for (const auto& e : fs::recursive_directory_iterator(root.path()))
        if (e.path().extension() == ".log") log += ReadFile(e.path().string());
    EXPECT_NE(log.find(kelvara::EncodeRecordPath(hold + "stray")), std::string::npos) << log;
}

// A large file quarantined aside whose record has not been delivered yet (the
// main loop waits while the agent holds its list copy mutex) when the sentry
// is stopped: the stop keeps the record in the stand-alone cache, it is not
// left to a next start.
TEST_F(Restarts, AStopKeepsTheRecordOfALargeQuarantineDoneAside) {
    WriteLists({Prepare("listed", kElf)}, {});
    std::unique_ptr<PeerProcess> agent, desktop;
    auto sentry = StartLinked(agent, desktop);
    const int copies = ::inotify_init1(IN_CLOEXEC);
    ASSERT_GE(copies, 0);
    ASSERT_GE(::inotify_add_watch(copies, quarantineDir.c_str(), IN_CREATE), 0);
    // Real bytes, so that its copy takes a while.
    const std::string large = drive + "large";
    {
        const std::string piece(1 << 20, 'b');
        const int fd = ::open(large.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0755);
        ASSERT_GE(fd, 0);
        bool ok = ::write(fd, kElf.data(), kElf.size()) == static_cast<ssize_t>(kElf.size());
        for (int i = 0; ok && i < 256; ++i) ok = ::write(fd, piece.data(), piece.size()) == static_cast<ssize_t>(piece.size());
        ::close(fd);
        ASSERT_TRUE(ok);
    }
    ASSERT_TRUE(sentry_test::WaitForCreated(copies, ".KVMSB_part_", 60000)) << "waited 60 s for the quarantine copy to begin";
    WriteFile(install + "/AGENT_LIST_COPY", "");
    ASSERT_TRUE(agent->WaitLine("COPY HELD"));
    ASSERT_TRUE(WaitUntil([&] { return !fs::exists(large); }, 60000)) << "never quarantined";
    StopAndExpectZero(sentry->child());
    std::vector<std::vector<std::string>> records;
    for (const auto& r : StandAloneRecords())
        if (r[kPath] == large) records.push_back(r);
    ASSERT_EQ(records.size(), 1u) << "the record of the large file";
    EXPECT_NE(records[0][kQPath], "NOT_QUARANTINED");
    EXPECT_EQ(records[0][kError], "0");
    fs::remove(install + "/AGENT_LIST_COPY");
}

TEST_F(Restarts, AFileAKillLeftInTheHoldingFolderGoesBackOrAway) { HeldFilesSettle(false); }

TEST_F(Restarts, AFileHeldInAFolderTheDriveOwnerRenamedIsStillSettled) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root: plays the drive root's owner";
    HeldFilesSettle(true);
}

// A sentry killed around the append of a record to a cache file: the next
// start finds the record there whole (and places it no second time), cut
// short (the torn end goes, the record is written whole once), or not there.
TEST_F(Restarts, ARecordAppendCutShortByAKillEndsInTheCacheOnce) {
    WriteFile(install + "/malware_sentry_config.ini", "QUARANTINE_DEFAULT=0\r\n");
    WriteLists({Prepare("listed", kElf)}, {});
    const std::string record = LocalTimestamp() + "|" + drive + "appended|" + LocalTimestamp() + "|" +
                               LocalTimestamp() + "|7|" + std::string(40, 'A') + "|NOT_QUARANTINED|NONE|0|";
    const std::string line = record + "END_MSG|\r\n";
    const std::string put = "R|1||" + record + "\nP|MSEC|0|" + std::to_string(line.size()) + "|" +
                            kelvara::sentry::WorkJournal::Checksum(line) + "|A|1\n";
    struct Case {
        const char* what;
        std::string cache;  // what the killed run left in MSEC.txt
    } cases[] = {
        {"appended whole", line},
        {"cut short", line.substr(0, line.size() / 2)},
        {"not appended", ""},
    };
    for (const Case& c : cases) {
        fs::remove(install + "/MSEC.txt");
        if (!c.cache.empty()) WriteFile(install + "/MSEC.txt", c.cache);
        WriteFile(install + "/MSJOURNAL.txt", put);
        auto sentry = StartBrandel();
        ASSERT_TRUE(WaitSentryUp(sentry->child()));
        EXPECT_TRUE(WaitUntil(
            [&] { return fs::exists(install + "/MSEC.txt") && ReadFile(install + "/MSEC.txt") == line; }, 5000))
            << c.what;
        StopAndExpectZero(sentry->child());
        EXPECT_EQ(ReadFile(install + "/MSEC.txt"), line) << c.what;
        EXPECT_EQ(fs::file_size(install + "/MSJOURNAL.txt"), 0u) << c.what;
    }
}

// The report memory as a killed sentry left it tells whether its last put
// reached the agent: its bytes still there, or taken by the agent (which
// alone frees the writer then). Only a put that never got there counts as
// not made; the slot works again afterwards.
class ReportMemoryAfterAKill : public sentry_test::SentryInProcess {};

TEST_F(ReportMemoryAfterAKill, TellsWhetherThePutReachedTheAgent) {
    enum Left { WriterTakenOnly, PutNotSignalled, PutSignalled, TakenByAgent };
    const std::string text = "a batch of records|";
    const std::string sum = kelvara::sentry::WorkJournal::Checksum(text);
    kelvara::SlotChannel agent;  // the running agent keeps the memory
    ASSERT_EQ(agent.Open(kelvara::names::kZezizavAzorovToAgent), 1);
    for (Left left : {WriterTakenOnly, PutNotSignalled, PutSignalled, TakenByAgent}) {
        ASSERT_TRUE(ctx->objects.reports.AcquireWriter(1000)) << left;
        if (left != WriterTakenOnly) {
            ASSERT_EQ(ctx->objects.reports.Put(text, kelvara::SlotWrite::Append), kelvara::ChannelResult::Done);
        }
        if (left == PutSignalled || left == TakenByAgent) ctx->objects.reports.ReleaseReader();
        std::string taken;
        if (left == TakenByAgent) {
            ASSERT_TRUE(agent.Read(taken, 1000));
        }
        // Killed; the next run opens the same memory.
        ctx->mainInterface.Close();
        ASSERT_EQ(ctx->mainInterface.Open(), 1);
        ASSERT_TRUE(ctx->objects.reports.existed());
        ReportSlotAtStart slot = ProbeReportSlot(ctx->objects.reports, 100);
        // Other bytes in the memory are not the put's.
        if (left != TakenByAgent) {
            EXPECT_FALSE(ReportSlotHolds(ctx->objects.reports, slot, 0, text.size(),
                                         kelvara::sentry::WorkJournal::Checksum("other")));
        }
        EXPECT_EQ(ReportSlotHolds(ctx->objects.reports, slot, 0, text.size(), sum), left != WriterTakenOnly) << left;
        RecoverReportSlot(ctx->objects.reports, slot);
        // What was put reaches the agent once; then the writer is free again.
        taken.clear();
        if (left == PutNotSignalled || left == PutSignalled) {
            EXPECT_TRUE(agent.Read(taken, 1000)) << left;
            EXPECT_EQ(taken, text) << left;
        }
        EXPECT_TRUE(ctx->objects.reports.AcquireWriter(1000)) << left;
        ctx->objects.reports.ReleaseWriter();
        EXPECT_FALSE(agent.Read(taken, 0)) << left;
    }
    // A memory that did not outlive the killed run cannot tell: not made.
    agent.Close();
    ctx->mainInterface.Close();
    ASSERT_EQ(ctx->mainInterface.Open(), 1);
    ReportSlotAtStart slot = ProbeReportSlot(ctx->objects.reports, 100);
    EXPECT_FALSE(ReportSlotHolds(ctx->objects.reports, slot, 0, text.size(), sum));
}

}  // namespace

// Quarantining off, a file seen twice and judged once, its record placed,
// the sentry killed before the second sighting was retired: the next start
// judges it no second time while it holds what was judged, and judges it
// again when it changed since or was seen again after its record.
TEST_F(Restarts, AFileJudgedBeforeAKillIsNotJudgedAgainUnlessItChanged) {
    WriteFile(install + "/malware_sentry_config.ini", "QUARANTINE_DEFAULT=0\r\n");
    WriteLists({Prepare("listed", kElf)}, {});
    struct Case {
        const char* what;
        bool changedSince;
        bool seenAfterRecord;
        int records;
    } cases[] = {
        {"unchanged", false, false, 1},
        {"changed since its record", true, false, 2},
        {"seen again after its record", false, true, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = drive + "judged-" + std::to_string(&c - cases);
        WriteFile(path, kElf + "judged before a kill " + path + "\n");
        const std::string fts = LocalTimestamp();
        const std::string record = fts + "|" + kelvara::EncodeRecordPath(path) + "|" + fts + "|" + fts + "|" +
                                   std::to_string(fs::file_size(path)) + "|" + Checksum(path) +
                                   "|NOT_QUARANTINED|NONE|0|";
        const std::string seen = "S|" + fts + "|" + kelvara::EncodeRecordPath(path) + "\n";
        WriteFile(install + "/MSEC.txt", record + "END_MSG|\r\n");
        WriteFile(install + "/MSJOURNAL.txt", seen + seen + "R|1|" + kelvara::EncodeRecordPath(path) + "|" + record +
                                                  "\nA|1\n" + (c.seenAfterRecord ? seen : ""));
        if (c.changedSince) WriteFile(path, kElf + "changed after its record\n");
        auto sentry = StartBrandel();
        ASSERT_TRUE(WaitSentryUp(sentry->child()));
        EXPECT_TRUE(WaitUntil([&] { return fs::file_size(install + "/MSJOURNAL.txt") == 0; }))
            << ReadFile(install + "/MSJOURNAL.txt");
        StopAndExpectZero(sentry->child());
        EXPECT_EQ(CachedRecords()[path], c.records) << ReadFile(install + "/MSEC.txt");
    }
}

// A folder of 40,000 files, 200 of them unlisted executables spread through
// it, moved onto the drive; the sentry is killed as soon as it has
// quarantined the first of them, while the folder is still being walked.
// The next start walks the folder again: every executable is quarantined,
// each with one record.
TEST_F(Restarts, AKillDuringTheWalkOfAMovedFolderLeavesNoneOfItsFilesUnjudged) {
    WriteLists({Prepare("listed", kElf)}, {});
    const std::string aside = root / "aside";
    fs::create_directories(aside + "/many");
    constexpr int kFiles = 40000;
    constexpr int kEvery = 200;
    std::vector<std::string> programs;
    for (int i = 0; i < kFiles; ++i) {
        const std::string n = std::to_string(i);
        const bool program = i % kEvery == kEvery / 2;
        WriteFile(aside + "/many/f" + n, program ? kElf + "moved in " + n + "\n" : "data\n");
        if (program) programs.push_back(drive + "many/f" + n);
    }
    std::unique_ptr<PeerProcess> desktop;
    auto sentry = StartWatching(desktop);
    fs::rename(aside + "/many", drive + "many");
    auto quarantined = [&] {
        std::size_t n = 0;
        for (const auto& p : programs) n += !fs::exists(p);
        return n;
    };
    ASSERT_TRUE(WaitUntil([&] { return quarantined() > 0; }, 120000)) << "nothing of the folder was quarantined";
    Kill(*sentry);
    Kill(*desktop);
    ASSERT_LT(quarantined(), programs.size()) << "the walk was over before the kill";

    sentry = StartWatching(desktop);
    std::string left;
    EXPECT_TRUE(WaitUntil([&] {
        left.clear();
        for (const auto& p : programs)
            if (fs::exists(p)) left += p + " ";
        return left.empty();
    }, 300000)) << "never judged after the restart: " << left;
    StopAndExpectZero(sentry->child());
    const auto counts = CachedRecords();
    EXPECT_EQ(Missing(programs, counts), "");
    EXPECT_EQ(Twice(counts), "");
}
