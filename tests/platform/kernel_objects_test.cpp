// Kernel objects across real processes: the test binary against
// kelvara_ko_peer, each test on its own private machine (KELVARA_SYSROOT).
#include "platform/kernel_objects.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ko_peer_client.h"
#include "platform/sysroot.h"
#include "test_env.h"

using namespace plat;
using kelvara_test::Peer;
using kelvara_test::ScopedSysroot;

namespace {

// The peer answers in text with wait results as decimal numbers, so the constants are put in the
// same form for comparing.
const std::string kTimeout = std::to_string(WAIT_TIMEOUT);
const std::string kObject0 = std::to_string(WAIT_OBJECT_0);
const std::string kAbandoned = std::to_string(WAIT_ABANDONED);

// First field of a peer answer (handle index or wait result).
std::string First(const std::string& answer) { return answer.substr(0, answer.find(' ')); }

// Splits on any run of white space. An empty answer gives an empty vector, so a comparison with
// expected fields fails without an index going out of range.
std::vector<std::string> Fields(const std::string& answer) {
    std::istringstream in(answer);
    std::vector<std::string> out;
    for (std::string f; in >> f;) out.push_back(f);
    return out;
}

// Looks at all n bytes, where a string comparison would stop at the first zero.
bool AllZero(const char* p, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i)
        if (p[i]) return false;
    return true;
}

// Starts a waiting thread in the peer on handle index `idx` and returns once it sleeps in the wait.
void StartBlockedWait(Peer& p, int idx, DWORD ms) {
    // The command answers with the new thread's id while the wait goes on in the background; a
    // later "join" command collects the results.
    const std::string tid = p.Cmd("bgwait " + std::to_string(idx) + " " + std::to_string(ms));
    ASSERT_FALSE(tid.empty());
    // Sleeping in a futex call shows that the wait has really begun; a pulse sent earlier would be
    // lost. A failed assertion here leaves this helper only, and the calling test carries on.
    ASSERT_TRUE(kelvara_test::WaitUntilBlockedInFutex(p.child().pid(), std::stoi(tid)));
}

TEST(KernelObjects, OwnerKilledLeavesMutexAbandonedToTheWaiter) {
    ScopedSysroot sys;
    Peer owner;
    ASSERT_TRUE(owner.ok());
    // The 1 asks for initial ownership. The answer is the peer's handle index followed by its last
    // error, so "0 0" means the first handle, on a newly made object.
    ASSERT_EQ(owner.Cmd("cm Global\\KVMSM 1"), "0 0");

    Handle h = OpenMutex(MUTEX_ALL_ACCESS, FALSE, "Global\\KVMSM");
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_TIMEOUT);
    EXPECT_EQ(WaitForSingleObject(h, 30), WAIT_TIMEOUT);
    // Having a handle with full access is not enough to release; the calling thread must be the
    // owner.
    EXPECT_FALSE(ReleaseMutex(h));
    EXPECT_EQ(GetLastError(), ERROR_NOT_OWNER);

    // SIGKILL lets the owner run no cleanup, so the abandonment has to be noticed without its
    // help.
    ASSERT_TRUE(owner.child().Kill(SIGKILL));
    ASSERT_EQ(owner.child().Wait(20000), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(h, 20000), WAIT_ABANDONED);

    // The waiter owns it now: another process cannot take it until it is released once.
    Peer other;
    ASSERT_EQ(other.Cmd("om Global\\KVMSM"), "0 0");
    EXPECT_EQ(First(other.Cmd("wait 0 0")), kTimeout);
    // One take needs one release. The peer can then take the mutex, and the second release below
    // is refused because this thread owns nothing any more.
    EXPECT_TRUE(ReleaseMutex(h));
    EXPECT_EQ(First(other.Cmd("wait 0 0")), kObject0);
    EXPECT_FALSE(ReleaseMutex(h));
    EXPECT_EQ(GetLastError(), ERROR_NOT_OWNER);
    CloseHandle(h);
}

TEST(KernelObjects, OwnerBlockedWaitEndsAbandonedWhenOwnerDies) {
    ScopedSysroot sys;
    Peer owner;
    ASSERT_EQ(owner.Cmd("cm Global\\KVMSDWM 1"), "0 0");
    Handle h = OpenMutex(MUTEX_ALL_ACCESS, FALSE, "Global\\KVMSDWM");
    ASSERT_NE(h, nullptr);
    DWORD result = WAIT_FAILED;
    std::thread waiter([&] { result = WaitForSingleObject(h, INFINITE); });
    // The kill may land before or while the waiter sleeps, and both orders must end in
    // abandonment. The result is read after the join, so a plain variable is enough.
    owner.child().Kill(SIGKILL);
    waiter.join();
    EXPECT_EQ(result, WAIT_ABANDONED);
}

TEST(KernelObjects, ThreadEndingWithOwnershipAbandonsTheMutex) {
    ScopedSysroot sys;
    // Covers the three scopes: no name, a name private to the process, and a "Global\" name shared
    // between processes.
    for (const char* name : {static_cast<const char*>(nullptr), "LocalRunLock", "Global\\KVThreadMutex"}) {
        SCOPED_TRACE(name ? name : "(unnamed)");
        Handle h = CreateMutex(nullptr, FALSE, name);
        ASSERT_NE(h, nullptr);
        DWORD inThread = WAIT_FAILED;
        // The thread takes the mutex and ends without releasing it. The temporary is joined in the
        // same statement, so the thread is gone before the next wait.
        std::thread([&] { inThread = WaitForSingleObject(h, INFINITE); }).join();
        EXPECT_EQ(inThread, WAIT_OBJECT_0);
        EXPECT_EQ(WaitForSingleObject(h, 20000), WAIT_ABANDONED);
        EXPECT_TRUE(ReleaseMutex(h));
        // Abandonment is reported to one taker. After that taker's release the next take gives the
        // normal result.
        EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_OBJECT_0);
        EXPECT_TRUE(ReleaseMutex(h));
        CloseHandle(h);
    }

    // The same across processes: a peer thread takes it and ends.
    Peer peer;
    ASSERT_EQ(peer.Cmd("cm Global\\KVPeerThread 0"), "0 0");
    // The peer's thread ends while its process lives on, so the abandonment seen below comes from
    // the thread's end and not from the process's.
    ASSERT_FALSE(peer.Cmd("threadown 0").empty());
    EXPECT_EQ(peer.Cmd("join"), kObject0);
    Handle h = OpenMutex(MUTEX_ALL_ACCESS, FALSE, "Global\\KVPeerThread");
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(WaitForSingleObject(h, 20000), WAIT_ABANDONED);
    CloseHandle(h);
}

// A watcher of a mutex sleeps until some process takes it, or its event is
// set or pulsed; it takes neither. A take in another process wakes it.
TEST(KernelObjects, WaitForMutexOwnedWakesOnATakeOrItsEvent) {
    ScopedSysroot sys;
    Peer peer;
    ASSERT_EQ(peer.Cmd("cm Global\\KVWatched 0"), "0 0");
    Handle m = OpenMutex(MUTEX_ALL_ACCESS, FALSE, "Global\\KVWatched");
    // An auto-reset event, initially unset: a wait satisfied by it uses up the signal.
    Handle ev = CreateEvent(nullptr, FALSE, FALSE, nullptr);
    ASSERT_NE(m, nullptr);
    ASSERT_NE(ev, nullptr);

    EXPECT_EQ(WaitForMutexOwned(m, ev, 0), WAIT_TIMEOUT) << "free and no event";
    EXPECT_EQ(WaitForMutexOwned(m, ev, 30), WAIT_TIMEOUT);
    // Both arguments are checked for their kind, in order: the first must be a mutex and the
    // second an event.
    EXPECT_EQ(WaitForMutexOwned(ev, ev, 0), WAIT_FAILED) << "an event is no mutex";
    EXPECT_EQ(WaitForMutexOwned(m, m, 0), WAIT_FAILED) << "a mutex is no event";
    EXPECT_EQ(WaitForMutexOwned(nullptr, ev, 0), WAIT_FAILED);

    struct Case {
        const char* name;
        std::function<void()> act;  // done once the watcher sleeps
        DWORD want;
        // Restores the starting state for the next row. The first row needs it because the peer
        // still owns the mutex it took.
        std::function<void()> undo;
    };
    const Case cases[] = {
        {"the peer takes the mutex", [&] { EXPECT_EQ(First(peer.Cmd("wait 0 0")), kObject0); }, WAIT_OBJECT_0,
         [&] { EXPECT_EQ(First(peer.Cmd("rm 0")), "1"); }},
        {"the event is set", [&] { SetEvent(ev); }, WAIT_OBJECT_0 + 1, [] {}},
        {"the event is pulsed", [&] { PulseEvent(ev); }, WAIT_OBJECT_0 + 1, [] {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Zero means the thread has not reported yet, as no thread has the kernel id 0. The spin
        // below ends once the real id is stored.
        std::atomic<pid_t> tid{0};
        std::atomic<DWORD> result{WAIT_FAILED};
        std::atomic<bool> done{false};
        std::thread watcher([&] {
            // The kernel's thread id is needed to look up the thread's state from outside;
            // std::thread's own id would not serve.
            tid = static_cast<pid_t>(syscall(SYS_gettid));
            result = WaitForMutexOwned(m, ev, INFINITE);
            done = true;
        });
        while (tid == 0) std::this_thread::yield();
        ASSERT_TRUE(kelvara_test::WaitUntilBlockedInFutex(getpid(), tid));
        c.act();
        EXPECT_TRUE(kelvara_test::WaitUntil([&] { return done.load(); }, 60000, 10)) << "the watcher slept on";
        // When the watcher slept through the action, this frees it so that the join returns and
        // the test fails rather than hangs.
        if (!done) SetEvent(ev);
        watcher.join();
        EXPECT_EQ(result.load(), c.want);
        // The event must be unset again after every row. In the "set" row the watcher's wake has
        // therefore used up the signal, and the next row starts from an unset event.
        EXPECT_EQ(WaitForSingleObject(ev, 0), WAIT_TIMEOUT) << "the event was claimed";
        c.undo();
    }

    // Owned already, and owned by a process that died: at once, and nothing taken.
    EXPECT_EQ(First(peer.Cmd("wait 0 0")), kObject0);
    EXPECT_EQ(WaitForMutexOwned(m, ev, 0), WAIT_OBJECT_0);
    ASSERT_TRUE(peer.child().Kill(SIGKILL));
    ASSERT_EQ(peer.child().Wait(20000), WAIT_OBJECT_0);
    // A mutex whose owner died still counts as owned for the watcher. The watcher leaves the
    // abandoned mark in place, so the real wait that follows still gets it.
    EXPECT_EQ(WaitForMutexOwned(m, ev, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_ABANDONED) << "the watcher took nothing";
    EXPECT_TRUE(ReleaseMutex(m));
    EXPECT_EQ(WaitForMutexOwned(m, ev, 0), WAIT_TIMEOUT);
    CloseHandle(m);
    CloseHandle(ev);
}

TEST(KernelObjects, ClosingTheHandleKeepsOwnership) {
    ScopedSysroot sys;
    Peer owner;
    ASSERT_EQ(owner.Cmd("cm Global\\KVASGMS 1"), "0 0");
    Handle h = OpenMutex(MUTEX_ALL_ACCESS, FALSE, "Global\\KVASGMS");
    ASSERT_NE(h, nullptr);
    // "1 0" is success with no error. The mutex stays held, because ownership belongs to the
    // thread and not to the handle it was taken through.
    ASSERT_EQ(owner.Cmd("close 0"), "1 0");
    EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_TIMEOUT);
    // Ending the owner still tells the waiter it was abandoned.
    owner.Cmd("exit 0");
    EXPECT_EQ(WaitForSingleObject(h, 20000), WAIT_ABANDONED);
    CloseHandle(h);

    // In-process: a thread that closed its handle still owns until it ends.
    Handle mine = CreateMutex(nullptr, FALSE, "Global\\KVClosedOwner");
    ASSERT_NE(mine, nullptr);
    DWORD took = WAIT_FAILED;
    BOOL closed = FALSE;
    std::thread([&] {
        Handle t = OpenMutex(MUTEX_ALL_ACCESS, FALSE, "Global\\KVClosedOwner");
        took = WaitForSingleObject(t, INFINITE);
        closed = CloseHandle(t);
        EXPECT_EQ(WaitForSingleObject(mine, 0), WAIT_OBJECT_0);  // recursive, through the other handle
        // The take through t was level one and the take through this handle level two. This
        // release goes back to one, so the thread ends as owner although it closed the handle it
        // first used.
        EXPECT_TRUE(ReleaseMutex(mine));
    }).join();
    EXPECT_EQ(took, WAIT_OBJECT_0);
    EXPECT_TRUE(closed);
    EXPECT_EQ(WaitForSingleObject(mine, 20000), WAIT_ABANDONED);
    CloseHandle(mine);
}

// One row per kind: how a peer makes and changes the object, how the test
// sees that state, and what a fresh object looks like.
struct LifetimeCase {
    const char* label;
    // The first command makes the object and the rest change it. Each peer starts with its own
    // empty handle list, so index 0 is the object in every row.
    std::vector<std::string> peerSetup;  // handle 0 is the object
    std::function<Handle()> open;
    std::function<Handle()> create;
    // Runs on a handle opened while the maker was alive, after that maker has ended.
    std::function<void(Handle)> expectChangedState;
    std::function<void(Handle)> expectFreshState;
};

// The test library finds this by argument lookup and prints the label; otherwise it would fall
// back to dumping the struct's bytes.
void PrintTo(const LifetimeCase& c, std::ostream* os) { *os << c.label; }

class Lifetime : public ::testing::TestWithParam<LifetimeCase> {};

TEST_P(Lifetime, ObjectLivesExactlyAsLongAsAHandle) {
    const LifetimeCase& c = GetParam();
    ScopedSysroot sys;

    // The only holder dies: the object is gone.
    {
        Peer p;
        // An answer that starts with "-1" means the command gave no handle.
        for (const auto& cmd : c.peerSetup) ASSERT_NE(First(p.Cmd(cmd)), "-1") << cmd;
        p.child().Kill(SIGKILL);
        ASSERT_EQ(p.child().Wait(20000), WAIT_OBJECT_0);
    }
    EXPECT_EQ(c.open(), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);

    // Another holder keeps it, state included, past the creator's death.
    Handle h = nullptr;
    {
        Peer p;
        // This second creation also proves that the killed peer's object left nothing behind under
        // the name.
        ASSERT_EQ(p.Cmd(c.peerSetup[0]), "0 0");  // created afresh, not "already exists"
        for (std::size_t i = 1; i < c.peerSetup.size(); ++i) p.Cmd(c.peerSetup[i]);
        // The handle is opened before the peer exits, so at no moment is the object without a
        // holder.
        h = c.open();
        ASSERT_NE(h, nullptr);
        p.Cmd("exit 0");
        ASSERT_EQ(p.child().Wait(20000), WAIT_OBJECT_0);
    }
    c.expectChangedState(h);
    ASSERT_TRUE(CloseHandle(h));

    EXPECT_EQ(c.open(), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    Handle fresh = c.create();
    ASSERT_NE(fresh, nullptr);
    // Creating returns a handle for a new and for an existing object alike; the last error tells
    // them apart, and success means new.
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
    c.expectFreshState(fresh);
    CloseHandle(fresh);
}

// Each row runs in its own sysroot, so the four kinds can share one name. The labels become part
// of the test names and may therefore hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Kinds, Lifetime,
    ::testing::Values(
        LifetimeCase{"Mutex",
                     {"cm Global\\KVLife 1"},
                     [] { return OpenMutex(MUTEX_ALL_ACCESS, FALSE, "Global\\KVLife"); },
                     [] { return CreateMutex(nullptr, FALSE, "Global\\KVLife"); },
                     [](Handle h) {
                         // The peer made the mutex owned and then exited, so the change of state
                         // to find here is the abandonment.
                         EXPECT_EQ(WaitForSingleObject(h, 20000), WAIT_ABANDONED);
                         EXPECT_TRUE(ReleaseMutex(h));  // an owned mutex lives on with its owner
                     },
                     [](Handle h) { EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_OBJECT_0); }},
        LifetimeCase{"Semaphore",
                     {"cs Global\\KVLife 0 5", "rs 0 3"},
                     [] { return OpenSemaphore(SEMAPHORE_ALL_ACCESS, FALSE, "Global\\KVLife"); },
                     [] { return CreateSemaphore(nullptr, 1, 5, "Global\\KVLife"); },
                     [](Handle h) {
                         // The peer made the semaphore with count 0 and released 3, so three takes
                         // succeed and the fourth finds nothing. A fresh one is made with count 1
                         // and gives a single take.
                         for (int i = 0; i < 3; ++i) EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_OBJECT_0);
                         EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_TIMEOUT);
                     },
                     [](Handle h) {
                         EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_OBJECT_0);
                         EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_TIMEOUT);
                     }},
        LifetimeCase{"Event",
                     {"ce Global\\KVLife 1 0", "set 0"},
                     [] { return OpenEvent(EVENT_ALL_ACCESS, FALSE, "Global\\KVLife"); },
                     [] { return CreateEvent(nullptr, TRUE, FALSE, "Global\\KVLife"); },
                     [](Handle h) { EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_OBJECT_0); },
                     [](Handle h) { EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_TIMEOUT); }},
        LifetimeCase{"Mapping",
                     {"cf Global\\KVLife 4096", "write 0 0 kept-text"},
                     [] { return OpenFileMapping(FILE_MAP_ALL_ACCESS, FALSE, "Global\\KVLife"); },
                     [] { return CreateFileMapping(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, "Global\\KVLife"); },
                     [](Handle h) {
                         // A length of 0 maps from the offset to the end of the object.
                         auto v = static_cast<char*>(MapViewOfFile(h, FILE_MAP_ALL_ACCESS, 0, 0, 0));
                         ASSERT_NE(v, nullptr);
                         EXPECT_STREQ(v, "kept-text");
                         UnmapViewOfFile(v);
                     },
                     [](Handle h) {
                         auto v = static_cast<char*>(MapViewOfFile(h, FILE_MAP_ALL_ACCESS, 0, 0, 0));
                         ASSERT_NE(v, nullptr);
                         // The whole page must be zero, which shows that "kept-text" did not
                         // survive the object it was written to.
                         EXPECT_TRUE(AllZero(v, 4096));
                         UnmapViewOfFile(v);
                     }}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(KernelObjects, CreateOnAnExistingNameReturnsItUnchanged) {
    ScopedSysroot sys;
    Peer p;
    // The peer's handles are numbered in the order of creation, so 0 is the mutex, 1 the
    // semaphore, 2 the event and 3 the mapping.
    ASSERT_EQ(p.Cmd("cm Global\\KVMSAM 0"), "0 0");
    ASSERT_EQ(p.Cmd("cs Global\\KVMWS 0 1"), "1 0");
    ASSERT_EQ(p.Cmd("ce Global\\KVEvt 0 0"), "2 0");
    ASSERT_EQ(p.Cmd("cf Global\\KVMem 4096"), "3 0");
    ASSERT_EQ(p.Cmd("write 3 0 peer-text"), "1");

    // A mutex created "owned" on an existing name is not owned.
    Handle m = CreateMutex(nullptr, TRUE, "Global\\KVMSAM");
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
    EXPECT_FALSE(ReleaseMutex(m));
    EXPECT_EQ(GetLastError(), ERROR_NOT_OWNER);
    // A take by the peer is the proof that the request for initial ownership had no effect.
    EXPECT_EQ(First(p.Cmd("wait 0 0")), kObject0);

    // Initial count and maximum given now are ignored.
    Handle s = CreateSemaphore(nullptr, 5, 10, "Global\\KVMWS");
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
    EXPECT_EQ(WaitForSingleObject(s, 0), WAIT_TIMEOUT);
    // The peer's semaphore has count 0 and maximum 1. Had the new values been used, the take above
    // would have succeeded and a release of 2 would have fitted under 10.
    EXPECT_FALSE(ReleaseSemaphore(s, 2, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_TOO_MANY_POSTS);

    // So are the reset mode and initial state of an event.
    Handle e = CreateEvent(nullptr, TRUE, TRUE, "Global\\KVEvt");
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
    // The existing event is auto-reset and unset. The wait times out although "set" was asked for
    // now, and after SetEvent one wait succeeds and the next does not, although manual reset was
    // asked for.
    EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_TIMEOUT);
    ASSERT_TRUE(SetEvent(e));
    EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_TIMEOUT);  // auto reset

    // And the size of a mapping: it keeps its content and size.
    Handle f = CreateFileMapping(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 200000, "Global\\KVMem");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
    // The object is still 4096 bytes long, so a view of the 200000 bytes asked for does not fit.
    // Length 0 below maps what is really there.
    EXPECT_EQ(MapViewOfFile(f, FILE_MAP_ALL_ACCESS, 0, 0, 200000), nullptr);
    auto v = static_cast<char*>(MapViewOfFile(f, FILE_MAP_ALL_ACCESS, 0, 0, 0));
    ASSERT_NE(v, nullptr);
    EXPECT_STREQ(v, "peer-text");
    UnmapViewOfFile(v);
    for (Handle h : {m, s, e, f}) CloseHandle(h);
}

TEST(KernelObjects, MutexOwnershipIsRecursiveAndOnlyTheOwnerReleases) {
    ScopedSysroot sys;
    Handle h = CreateMutex(nullptr, TRUE, "Global\\KVMSWLC");
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
    EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_OBJECT_0);
    // Creation as owner is level one, and the two waits make it three. An owner's wait is
    // satisfied at once, so even INFINITE cannot block here.
    EXPECT_EQ(WaitForSingleObject(h, INFINITE), WAIT_OBJECT_0);

    Peer p;
    ASSERT_EQ(p.Cmd("om Global\\KVMSWLC"), "0 0");
    EXPECT_EQ(Fields(p.Cmd("rm 0")), (std::vector<std::string>{"0", std::to_string(ERROR_NOT_OWNER)}));

    // Another thread of the owner's process is no owner either.
    BOOL otherThread = TRUE;
    DWORD otherError = 0;
    std::thread([&] {
        otherThread = ReleaseMutex(h);
        // The last error is kept per thread, so it has to be read inside the thread that made the
        // failing call.
        otherError = GetLastError();
    }).join();
    EXPECT_FALSE(otherThread);
    EXPECT_EQ(otherError, ERROR_NOT_OWNER);

    // Two of the three levels are released here, leaving 2 and then 1, and the peer still times
    // out after each. The release after the loop is the one that frees the mutex.
    for (int level = 3; level > 1; --level) {
        EXPECT_TRUE(ReleaseMutex(h));
        EXPECT_EQ(First(p.Cmd("wait 0 0")), kTimeout) << "still held at level " << level - 1;
    }
    EXPECT_TRUE(ReleaseMutex(h));
    EXPECT_EQ(First(p.Cmd("wait 0 0")), kObject0);
    // By now the peer owns the mutex, so this thread's further release is refused and the peer's
    // own succeeds.
    EXPECT_FALSE(ReleaseMutex(h));
    EXPECT_EQ(GetLastError(), ERROR_NOT_OWNER);
    EXPECT_EQ(First(p.Cmd("rm 0")), "1");
    CloseHandle(h);
}

struct SemaphoreCase {
    LONG initial, maximum, release;
    bool accepted;
    // The count before the release. For a refused release this value is not looked at.
    LONG previous;  // when accepted
    int available;  // takes that succeed afterwards
};

void PrintTo(const SemaphoreCase& c, std::ostream* os) {
    *os << "initial " << c.initial << " max " << c.maximum << " release " << c.release;
}

class SemaphoreCounts : public ::testing::TestWithParam<SemaphoreCase> {};

TEST_P(SemaphoreCounts, ReleaseBeyondTheMaximumChangesNothing) {
    const SemaphoreCase& c = GetParam();
    ScopedSysroot sys;
    Peer p;
    ASSERT_EQ(p.Cmd("cs Global\\KVSem " + std::to_string(c.initial) + " " + std::to_string(c.maximum)), "0 0");
    Handle h = OpenSemaphore(SEMAPHORE_ALL_ACCESS, FALSE, "Global\\KVSem");
    ASSERT_NE(h, nullptr);
    // No count can be negative, so -7 still standing after a refused release proves that the
    // output was not written.
    LONG prev = -7;
    EXPECT_EQ(ReleaseSemaphore(h, c.release, &prev), c.accepted ? TRUE : FALSE);
    if (c.accepted) {
        EXPECT_EQ(prev, c.previous);
    } else {
        // A release of zero is a bad parameter, and one beyond the maximum is too many posts. With
        // count 2 and maximum 3, releasing 2 would make 4, so it is refused and 2 takes remain.
        // With maximum 5, releasing 3 makes exactly 5 and is accepted.
        EXPECT_EQ(GetLastError(), c.release <= 0 ? ERROR_INVALID_PARAMETER : ERROR_TOO_MANY_POSTS);
        EXPECT_EQ(prev, -7);
    }
    // The peer does the taking, so the count is checked across processes. One more take has to
    // time out, which makes the number exact and not merely a lower bound.
    for (int i = 0; i < c.available; ++i) EXPECT_EQ(First(p.Cmd("wait 0 0")), kObject0) << i;
    EXPECT_EQ(First(p.Cmd("wait 0 0")), kTimeout);
    CloseHandle(h);
}

INSTANTIATE_TEST_SUITE_P(Table, SemaphoreCounts,
                         ::testing::Values(SemaphoreCase{0, 1, 1, true, 0, 1},   // slot reader signalled
                                           SemaphoreCase{1, 1, 1, false, 0, 1},  // writer released twice
                                           SemaphoreCase{0, 3, 3, true, 0, 3},
                                           SemaphoreCase{2, 3, 2, false, 0, 2},
                                           SemaphoreCase{2, 5, 3, true, 2, 5},
                                           SemaphoreCase{1, 2, 0, false, 0, 1}),
                         [](const auto& info) {
                             const auto& c = info.param;
                             // The three numbers together must differ between rows, as test names
                             // have to be unique. A negative number would put a minus sign in the
                             // name, which is not allowed there.
                             return "Init" + std::to_string(c.initial) + "Max" + std::to_string(c.maximum) +
                                    "Release" + std::to_string(c.release);
                         });

TEST(KernelObjects, InvalidSemaphoreAndMappingParametersAreRefused) {
    ScopedSysroot sys;
    // A maximum of zero, an initial count above the maximum, and a negative initial count.
    struct {
        LONG initial, maximum;
    } bad[] = {{0, 0}, {2, 1}, {-1, 1}};
    for (auto b : bad) {
        EXPECT_EQ(CreateSemaphore(nullptr, b.initial, b.maximum, "Global\\KVBad"), nullptr);
        EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    }
    EXPECT_EQ(CreateFileMapping(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 0, "Global\\KVBadMap"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    // INVALID_HANDLE_VALUE asks for a mapping without a file behind it. Null does not mean the
    // same and is refused as a bad handle.
    EXPECT_EQ(CreateFileMapping(nullptr, nullptr, PAGE_READWRITE, 0, 16, "Global\\KVBadMap"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

// A waiter blocked in one process is woken by the other (no lock held while waiting).
TEST(KernelObjects, BlockedWaitersWakeAcrossProcesses) {
    ScopedSysroot sys;
    Peer p;
    ASSERT_EQ(p.Cmd("cs Global\\KVMRS 0 1"), "0 0");
    ASSERT_EQ(p.Cmd("cm Global\\KVMBAM 0"), "1 0");
    Handle s = OpenSemaphore(SEMAPHORE_ALL_ACCESS, FALSE, "Global\\KVMRS");
    Handle m = OpenMutex(MUTEX_ALL_ACCESS, FALSE, "Global\\KVMBAM");
    ASSERT_TRUE(s && m);
    // The test has to own the mutex first, or the peer's second waiter would take it without
    // sleeping.
    ASSERT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0);

    StartBlockedWait(p, 0, 20000);
    StartBlockedWait(p, 1, 20000);
    EXPECT_TRUE(ReleaseSemaphore(s, 1, nullptr));
    EXPECT_TRUE(ReleaseMutex(m));
    // Join answers with one result for each of the two background waits, and both have to be
    // successes and not time-outs.
    EXPECT_EQ(p.Cmd("join"), kObject0 + " " + kObject0);
    EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_ABANDONED);  // the peer's thread ended owning it
    CloseHandle(s);
    CloseHandle(m);
}

// Many takers and givers at once: every release is taken exactly once and no
// sleeping taker misses a wake-up; the mutex keeps a plain counter exact.
TEST(KernelObjects, ContentionLosesNoWakeupAndNoUpdate) {
    ScopedSysroot sys;
    constexpr int kThreads = 4, kEach = 5000;
    // The maximum equals all releases together, 4 * 5000 = 20000, so no release can fail even if
    // the takers fall far behind.
    Handle sem = CreateSemaphore(nullptr, 0, kThreads * kEach, "Global\\KVBusy");
    Handle mtx = CreateMutex(nullptr, FALSE, "Global\\KVBusyLock");
    ASSERT_TRUE(sem && mtx);
    // Deliberately not atomic: it is guarded by the mutex alone, so two owners at once could show
    // as a lost update.
    long counter = 0;
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            // Each giver opens the semaphore by name, so releases and takes go through different
            // handles to one object.
            Handle s = OpenSemaphore(SEMAPHORE_ALL_ACCESS, FALSE, "Global\\KVBusy");
            for (int i = 0; i < kEach; ++i)
                if (!ReleaseSemaphore(s, 1, nullptr)) ++failures;
            CloseHandle(s);
        });
        threads.emplace_back([&] {
            for (int i = 0; i < kEach; ++i) {
                // The bound turns a lost wake-up into a counted failure where an unlimited wait
                // would hang the join.
                if (WaitForSingleObject(sem, 20000) != WAIT_OBJECT_0) ++failures;
                if (WaitForSingleObject(mtx, 20000) != WAIT_OBJECT_0) ++failures;
                ++counter;
                if (!ReleaseMutex(mtx)) ++failures;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(counter, static_cast<long>(kThreads) * kEach);
    // There were as many takes as releases, so any count left over would mean that a taker had
    // missed one.
    EXPECT_EQ(WaitForSingleObject(sem, 0), WAIT_TIMEOUT);
    CloseHandle(sem);
    CloseHandle(mtx);
}

TEST(KernelObjects, MappingIsZeroFilledAndSharedBothWays) {
    ScopedSysroot sys;
    // Not a multiple of the page size: 122 pages of 4096 bytes make 499712, so the last 288 bytes
    // lie in a partly used page.
    constexpr DWORD kSize = 500000;
    Handle h = CreateFileMapping(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, kSize, "Global\\AMSM");
    ASSERT_NE(h, nullptr);
    auto view = static_cast<char*>(MapViewOfFile(h, FILE_MAP_WRITE, 0, 0, 0));
    ASSERT_NE(view, nullptr);
    EXPECT_TRUE(AllZero(view, kSize));

    Peer p;
    ASSERT_EQ(p.Cmd("of Global\\AMSM"), "0 0");
    EXPECT_EQ(p.Cmd("read 0 0"), "<empty>");
    ASSERT_EQ(p.Cmd("write 0 0 SET_WHITELIST_COPY|"), "1");
    // Near the very end: "tail" and its closing zero fill bytes 499990 to 499994, inside the last,
    // partial page.
    ASSERT_EQ(p.Cmd("write 0 499990 tail"), "1");
    EXPECT_STREQ(view, "SET_WHITELIST_COPY|");
    EXPECT_STREQ(view + 499990, "tail");
    // Offset 100 lies clear of the first text, which takes 20 bytes with its closing zero, so both
    // can be read back.
    std::strcpy(view + 100, "from-test");
    EXPECT_EQ(p.Cmd("read 0 100"), "from-test");

    // A view keeps the object alive after its handle is closed.
    ASSERT_TRUE(CloseHandle(h));
    ASSERT_EQ(p.Cmd("close 0"), "1 0");
    Peer q;
    ASSERT_EQ(q.Cmd("of Global\\AMSM"), "0 0");
    // The object can still be opened by name with its content although the creator's handle is
    // closed, because the view into it is still mapped.
    EXPECT_EQ(q.Cmd("read 0 100"), "from-test");
    EXPECT_TRUE(UnmapViewOfFile(view));
    // The address no longer belongs to a view, so the second call has to fail rather than unmap
    // again.
    EXPECT_FALSE(UnmapViewOfFile(view));
}

TEST(KernelObjects, MapViewChecksOffsetAndLength) {
    ScopedSysroot sys;
    constexpr DWORD kSize = 200000;
    Handle h = CreateFileMapping(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, kSize, nullptr);
    ASSERT_NE(h, nullptr);
    auto whole = static_cast<char*>(MapViewOfFile(h, FILE_MAP_ALL_ACCESS, 0, 0, 0));
    ASSERT_NE(whole, nullptr);
    // A marker at the second 65536-byte boundary shows below that a view really starts at its
    // offset.
    std::strcpy(whole + 65536, "second-block");
    // An offset must be a multiple of 65536; 4096 is a page boundary and still refused. 196608 is
    // 3 * 65536 and lies below 200000, while 262144 is 4 * 65536 and lies past the end. Offset and
    // length together must also stay within the size, so one byte too many is refused.
    struct {
        DWORD offset;
        std::size_t bytes;
        bool ok;
    } cases[] = {
        {0, kSize, true},       {0, kSize + 1, false}, {65536, 0, true},   {65536, kSize - 65536, true},
        {65536, kSize, false},  {1, 16, false},        {4096, 16, false},  {196608, 0, true},
        {262144, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.offset) + "+" + std::to_string(c.bytes));
        auto v = static_cast<char*>(MapViewOfFile(h, FILE_MAP_READ, 0, c.offset, c.bytes));
        EXPECT_EQ(v != nullptr, c.ok);
        if (v) {
            if (c.offset == 65536) {
                EXPECT_STREQ(v, "second-block");
            }
            EXPECT_TRUE(UnmapViewOfFile(v));
        }
    }
    UnmapViewOfFile(whole);
    CloseHandle(h);
}

TEST(KernelObjects, ANameHasOneKind) {
    ScopedSysroot sys;
    using Maker = std::function<Handle(const char*)>;
    // The order of kinds must be the same here as in the list of openers, since one index picks
    // from both.
    const std::vector<std::pair<const char*, Maker>> creators = {
        {"mutex", [](const char* n) { return CreateMutex(nullptr, FALSE, n); }},
        {"semaphore", [](const char* n) { return CreateSemaphore(nullptr, 0, 1, n); }},
        {"event", [](const char* n) { return CreateEvent(nullptr, FALSE, FALSE, n); }},
        {"mapping",
         [](const char* n) { return CreateFileMapping(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, n); }},
    };
    const std::vector<Maker> openers = {
        [](const char* n) { return OpenMutex(MUTEX_ALL_ACCESS, FALSE, n); },
        [](const char* n) { return OpenSemaphore(SEMAPHORE_ALL_ACCESS, FALSE, n); },
        [](const char* n) { return OpenEvent(EVENT_ALL_ACCESS, FALSE, n); },
        [](const char* n) { return OpenFileMapping(FILE_MAP_ALL_ACCESS, FALSE, n); },
    };
    for (const char* name : {"Global\\KVKind", "KVLocalKind"}) {
        for (std::size_t made = 0; made < creators.size(); ++made) {
            // This handle stays open through the inner loop, so the name keeps its kind while the
            // others are tried. It is closed before the next kind is made under the same name.
            Handle h = creators[made].second(name);
            ASSERT_NE(h, nullptr);
            for (std::size_t other = 0; other < creators.size(); ++other) {
                SCOPED_TRACE(std::string(name) + ": " + creators[made].first + " asked as " + creators[other].first);
                Handle c = creators[other].second(name);
                Handle o = openers[other](name);
                if (other == made) {
                    EXPECT_NE(c, nullptr);
                    EXPECT_NE(o, nullptr);
                    CloseHandle(c);
                    CloseHandle(o);
                } else {
                    EXPECT_EQ(c, nullptr);
                    EXPECT_EQ(o, nullptr);
                    // The opener was called last, so this is its error: a name in use by another
                    // kind gives a bad handle, not "not found".
                    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
                }
            }
            CloseHandle(h);
        }
    }
}

struct EventCase {
    const char* label;
    BOOL manual;
    // Sorted because either of the two waiting threads may be the one released.
    std::vector<std::string> pulseResults;  // the two waiters, sorted
    std::vector<std::string> setResults;
    // A manual event stays set after releasing its waiters. An auto event was used up by the one
    // it released.
    DWORD afterSet;  // a probe after SetEvent released the waiters
};

void PrintTo(const EventCase& c, std::ostream* os) { *os << c.label; }

class EventSemantics : public ::testing::TestWithParam<EventCase> {};

TEST_P(EventSemantics, PulseAndSetReleaseWaitersThatBegan) {
    const EventCase& c = GetParam();
    ScopedSysroot sys;
    Handle h = CreateEvent(nullptr, c.manual, FALSE, "Global\\spawnmonProcessEvent");
    ASSERT_NE(h, nullptr);
    Peer p;
    ASSERT_EQ(p.Cmd("oe Global\\spawnmonProcessEvent"), "0 0");

    // A pulse nobody waits for is lost, and pulsing a set event resets it.
    EXPECT_TRUE(PulseEvent(h));
    EXPECT_EQ(First(p.Cmd("wait 0 0")), kTimeout);
    // The event is set with nobody waiting, so the pulse that follows has nobody to release and
    // must leave it unset.
    EXPECT_TRUE(SetEvent(h));
    EXPECT_TRUE(PulseEvent(h));
    EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_TIMEOUT);

    auto sortedJoin = [&] {
        auto f = Fields(p.Cmd("join"));
        // The results are sorted as text, and a success, "0", comes before a time-out, which gives
        // the order used in the expected lists.
        std::sort(f.begin(), f.end());
        return f;
    };
    // Waiters that began before the pulse: all (manual) or one (auto) are released.
    StartBlockedWait(p, 0, 1000);
    StartBlockedWait(p, 0, 1000);
    EXPECT_TRUE(PulseEvent(h));
    EXPECT_EQ(sortedJoin(), c.pulseResults);
    // A pulse leaves the event unset in both modes, unlike the SetEvent tried next.
    EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_TIMEOUT);

    StartBlockedWait(p, 0, 1000);
    StartBlockedWait(p, 0, 1000);
    EXPECT_TRUE(SetEvent(h));
    EXPECT_EQ(sortedJoin(), c.setResults);
    EXPECT_EQ(WaitForSingleObject(h, 0), c.afterSet);

    EXPECT_TRUE(SetEvent(h));
    EXPECT_TRUE(ResetEvent(h));
    EXPECT_EQ(First(p.Cmd("wait 0 0")), kTimeout);
    CloseHandle(h);
}

INSTANTIATE_TEST_SUITE_P(Modes, EventSemantics,
                         ::testing::Values(EventCase{"Manual", TRUE, {kObject0, kObject0}, {kObject0, kObject0},
                                                     WAIT_OBJECT_0},
                                           EventCase{"Auto", FALSE, {kObject0, kTimeout}, {kObject0, kTimeout},
                                                     WAIT_TIMEOUT}),
                         [](const auto& info) { return std::string(info.param.label); });

TEST(KernelObjects, ObjectFilesCarryTheirAccessRights) {
    ScopedSysroot sys;
    SECURITY_ATTRIBUTES interactive;
    interactive.interactiveUser = true;
    // With no attributes the file goes to the root-only folder with mode 0600; for the interactive
    // user it goes to the other folder with 0660. In a file name a slash becomes %2F, a space %20
    // and a percent sign %25, so a name cannot point into another folder and an encoded name
    // cannot be mistaken for a plain one.
    struct {
        const char* name;
        const SECURITY_ATTRIBUTES* sa;
        const char* file;
        mode_t mode;
    } cases[] = {
        {"Global\\KVMSM", nullptr, "root-obj/G.KVMSM", 0600},
        {"Global\\KelvaraSM", &interactive, "obj/G.KelvaraSM", 0660},
        {"Global\\odd/name %x", nullptr, "root-obj/G.odd%2Fname%20%25x", 0600},
    };
    gid_t group = 0;
    // Giving a file to a group one does not belong to takes root, so the group is compared only
    // when both the group and the rights are there.
    const bool haveGroup = KelvaraGroup(&group) && geteuid() == 0;
    const std::string top = sys.path() + "/run/kelvara/";
    const std::string dir = top + "obj";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Handle h = CreateMutex(c.sa, FALSE, c.name);
        ASSERT_NE(h, nullptr);
        struct stat st{};
        // The handle has to be open at this point, because the file is removed with its last
        // holder.
        ASSERT_EQ(stat((top + c.file).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, c.mode);
        if (haveGroup && c.sa) {
            EXPECT_EQ(st.st_gid, group);
        }
        CloseHandle(h);
    }
    struct stat st{};
    ASSERT_EQ(stat(dir.c_str(), &st), 0);
    if (geteuid() == 0) {
        // With the group, its members may create files in the folder, and the sticky bit keeps
        // them from removing files of other owners. Without the group the folder is for its owner
        // alone.
        EXPECT_EQ(st.st_mode & 07777, haveGroup ? 01770u : 0700u);
    }
    EXPECT_EQ(st.st_uid, geteuid());
    ASSERT_EQ(stat((top + "root-obj").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(st.st_uid, geteuid());
}

// Files a local user made in advance under an object's name: a root program
// uses one only when it has the owner and mode it would have given it.
TEST(KernelObjects, PlantedObjectFilesAreRefusedByRoot) {
    if (geteuid() != 0) GTEST_SKIP() << "plays another user's files against root";
    ScopedSysroot sys;
    SECURITY_ATTRIBUTES desktop;
    desktop.interactiveUser = true;
    // Both folders are prepared first so that files can be put in them before any object of that
    // name exists.
    const std::string rootDir = PrepareObjectDirectory(nullptr);
    const std::string objDir = PrepareObjectDirectory(&desktop);
    ASSERT_FALSE(rootDir.empty());
    ASSERT_FALSE(objDir.empty());
    // Ids of this run only, neither root's nor the desktop group's.
    const uid_t other = static_cast<uid_t>(60000 + getpid() % 5000);
    gid_t group = 0;
    const bool haveGroup = KelvaraGroup(&group);
    // Should the group happen to have the id chosen above, the next one is used. Otherwise the
    // "another group" rows would test the right group by accident.
    const gid_t otherGroup = haveGroup && group == other ? other + 1 : other;
    struct Case {
        const char* what;
        bool forDesktop;
        uid_t uid;
        gid_t gid;
        mode_t mode;
        // Whether creating the object is to succeed on the file that is already there.
        bool used;
    };
    const Case cases[] = {
        {"root-only, root's, 0600", false, 0, 0, 0600, true},
        {"root-only, root's, 0666", false, 0, 0, 0666, false},
        {"root-only, root's, 0640", false, 0, 0, 0640, false},
        {"root-only, another user's, 0600", false, other, otherGroup, 0600, false},
        {"desktop, root's, 0660", true, 0, 0, 0660, true},
        {"desktop, root's, 0666", true, 0, 0, 0666, false},
        {"desktop, another user's, 0600", true, other, otherGroup, 0600, false},
        {"desktop, another user's and group's, 0660", true, other, otherGroup, 0660, false},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new name for each row, so that a file left by one row cannot affect the next.
        const std::string name = "Planted" + std::to_string(++n);
        const std::string file = (c.forDesktop ? objDir : rootDir) + "/G." + name;
        // The file is empty, so in the accepted rows the object also has to be set up in a file
        // that it did not create.
        kelvara_test::WriteFile(file, "");
        ASSERT_EQ(chown(file.c_str(), c.uid, c.gid), 0);
        ASSERT_EQ(chmod(file.c_str(), c.mode), 0);
        const std::string global = "Global\\" + name;
        Handle h = CreateMutex(c.forDesktop ? &desktop : nullptr, FALSE, global.c_str());
        EXPECT_EQ(h != nullptr, c.used);
        if (h) {
            CloseHandle(h);
        } else {
            EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
            struct stat st{};
            // Refusal must not repair, replace or remove the file, so owner and mode are compared
            // with what the row gave it.
            ASSERT_EQ(stat(file.c_str(), &st), 0) << "a refused file stays as it was";
            EXPECT_EQ(st.st_uid, c.uid);
            EXPECT_EQ(st.st_mode & 07777, c.mode);
        }
    }
}

// A root-only object folder another user made first is never adopted: root
// could change its mode, but it stays the other user's.
TEST(KernelObjects, ARootOnlyFolderMadeByAnotherUserIsNotAdopted) {
    if (geteuid() != 0) GTEST_SKIP() << "plays another user's folder against root";
    ScopedSysroot sys;
    const uid_t other = static_cast<uid_t>(60000 + getpid() % 5000);
    const std::string dir = sys.path() + "/run/kelvara/root-obj";
    std::filesystem::create_directories(dir);
    // Mode 0700 is what the folder would have anyway, so the owner is the one thing wrong with it.
    ASSERT_EQ(chown(dir.c_str(), other, other), 0);
    ASSERT_EQ(chmod(dir.c_str(), 0700), 0);
    // An empty path is the sign of refusal, and creating a mutex that needs this folder fails as
    // well, leaving no file in it.
    EXPECT_EQ(PrepareObjectDirectory(nullptr), "");
    EXPECT_EQ(CreateMutex(nullptr, FALSE, "Global\\KVMSM"), nullptr);
    EXPECT_FALSE(std::filesystem::exists(dir + "/G.KVMSM"));
    struct stat st{};
    ASSERT_EQ(stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, other);
}

// A name looked for and missed again and again (a probe for a program that
// does not run) opens as soon as another process makes it, is missed once that
// process lets it go, and is found again when it comes back, also in an
// object folder that was removed and made afresh in between.
TEST(KernelObjects, MissedNameOpensAsSoonAsAnotherProcessMakesIt) {
    ScopedSysroot root;
    Handle ready = CreateEvent(nullptr, TRUE, FALSE, "Global\\KVReady");  // the folder is prepared
    ASSERT_NE(ready, nullptr);
    auto missed = [] {
        // Repeated so that an answer remembered from earlier misses would show up in the open that
        // follows the creation. Each miss must be "not found"; any other error ends the probe as
        // failed.
        for (int i = 0; i < 20; ++i) {
            if (Handle h = OpenMutex(MUTEX_ALL_ACCESS, FALSE, "Global\\KVLater")) {
                CloseHandle(h);
                return false;
            }
            if (GetLastError() != ERROR_FILE_NOT_FOUND) return false;
        }
        return true;
    };
    for (int round = 0; round < 3; ++round) {
        if (round == 2) {
            // The event's file lies in the folder about to be removed, so its handle goes first.
            // The check that something was deleted proves that the folder was there and was really
            // replaced.
            CloseHandle(ready);
            ready = nullptr;
            ASSERT_GT(std::filesystem::remove_all(SysPath("/run/kelvara/root-obj")), 0u);
        }
        EXPECT_TRUE(missed()) << "round " << round;
        Peer p;
        ASSERT_EQ(p.Cmd("cm Global\\KVLater 0"), "0 0");
        Handle h = OpenMutex(MUTEX_ALL_ACCESS, FALSE, "Global\\KVLater");
        EXPECT_NE(h, nullptr) << "round " << round;
        if (h) CloseHandle(h);
        // With the peer's only handle closed the name is free, which the misses at the start of
        // the next round depend on.
        ASSERT_EQ(p.Cmd("close 0"), "1 0");
    }
}

TEST(KernelObjects, EachSysrootIsItsOwnMachine) {
    ScopedSysroot first;
    Handle a = CreateSemaphore(nullptr, 1, 1, "Global\\KVMSDR");
    ASSERT_NE(a, nullptr);
    {
        // From here to the end of the block new objects belong to this second machine. Afterwards
        // the first one is in force again.
        ScopedSysroot second;
        EXPECT_EQ(OpenSemaphore(SEMAPHORE_ALL_ACCESS, FALSE, "Global\\KVMSDR"), nullptr);
        EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
        Peer p;  // inherits the second sysroot
        EXPECT_EQ(p.Cmd("os Global\\KVMSDR"), "-1 " + std::to_string(ERROR_FILE_NOT_FOUND));
        // Count 0 here against count 1 in the first sysroot, so a take tells which of the two
        // objects answered.
        Handle b = CreateSemaphore(nullptr, 0, 1, "Global\\KVMSDR");
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
        EXPECT_EQ(WaitForSingleObject(b, 0), WAIT_TIMEOUT);
        CloseHandle(b);
    }
    Peer p;
    EXPECT_EQ(p.Cmd("os Global\\KVMSDR"), "0 0");
    // The count of 1 is still there, so nothing done under the second sysroot reached this object.
    EXPECT_EQ(First(p.Cmd("wait 0 0")), kObject0);
    CloseHandle(a);
}

TEST(KernelObjects, InProcessNamesArePrivateToTheProcess) {
    ScopedSysroot sys;
    // There is no "Global\" prefix, so the name is known in this process alone. A second handle
    // here reaches the same object, while the peer finds nothing.
    Handle a = CreateSemaphore(nullptr, 0, 1, "KVWakeSemaphore");
    ASSERT_NE(a, nullptr);
    Handle b = OpenSemaphore(SEMAPHORE_ALL_ACCESS, FALSE, "KVWakeSemaphore");
    ASSERT_NE(b, nullptr);
    EXPECT_TRUE(ReleaseSemaphore(a, 1, nullptr));
    EXPECT_EQ(WaitForSingleObject(b, 0), WAIT_OBJECT_0);
    Peer p;
    EXPECT_EQ(p.Cmd("os KVWakeSemaphore"), "-1 " + std::to_string(ERROR_FILE_NOT_FOUND));
    // Unnamed objects are distinct from each other.
    Handle u1 = CreateEvent(nullptr, TRUE, TRUE, nullptr);
    Handle u2 = CreateEvent(nullptr, TRUE, FALSE, nullptr);
    EXPECT_EQ(WaitForSingleObject(u1, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(u2, 0), WAIT_TIMEOUT);
    for (Handle h : {a, b, u1, u2}) CloseHandle(h);
    // With the last handle closed the name is free again.
    EXPECT_EQ(OpenSemaphore(SEMAPHORE_ALL_ACCESS, FALSE, "KVWakeSemaphore"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

TEST(KernelObjects, UnsetClosedAndWrongHandlesFailAtOnce) {
    ScopedSysroot sys;
    Handle closed = CreateMutex(nullptr, FALSE, "Global\\KVGone");
    ASSERT_TRUE(CloseHandle(closed));
    Handle mapping = CreateFileMapping(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 64, nullptr);
    Handle event = CreateEvent(nullptr, TRUE, FALSE, nullptr);
    // An unlimited wait must still return at once for each of these: no handle, the invalid value,
    // a handle closed before, and a mapping, which cannot be waited for.
    for (Handle h : {Handle{}, INVALID_HANDLE_VALUE, closed, mapping}) {
        // Cleared in every round, so that the error read afterwards comes from this call and not
        // from the one before.
        SetLastError(0);
        EXPECT_EQ(WaitForSingleObject(h, INFINITE), WAIT_FAILED);
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    }
    EXPECT_FALSE(CloseHandle(closed));
    EXPECT_FALSE(ReleaseMutex(event));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_FALSE(ReleaseSemaphore(event, 1, nullptr));
    EXPECT_FALSE(SetEvent(mapping));
    EXPECT_EQ(MapViewOfFile(event, FILE_MAP_ALL_ACCESS, 0, 0, 0), nullptr);
    EXPECT_EQ(OpenMutex(MUTEX_ALL_ACCESS, FALSE, "Global\\KVNeverMade"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(OpenEvent(EVENT_ALL_ACCESS, FALSE, "KVNeverMadeLocal"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    CloseHandle(mapping);
    CloseHandle(event);
}

TEST(KernelObjects, LastErrorBelongsToTheThread) {
    SetLastError(ERROR_NOT_OWNER);
    // Starts with a value other than success, so the check below proves that the thread stored
    // what it read: a new thread begins with no error.
    DWORD seen = 1;
    std::thread([&] {
        seen = GetLastError();
        SetLastError(ERROR_TOO_MANY_POSTS);
    }).join();
    EXPECT_EQ(seen, ERROR_SUCCESS);
    EXPECT_EQ(GetLastError(), ERROR_NOT_OWNER);
}

// A peer thread waits for several objects; the answer of "join" is its result.
std::string MultiWaitInPeer(Peer& p, bool all, DWORD ms, const std::string& indexes) {
    // The leading 1 or 0 tells the peer whether to wait for all or for any, followed by the limit
    // and its handle indexes.
    const std::string tid = p.Cmd("bgmulti " + std::string(all ? "1 " : "0 ") + std::to_string(ms) + " " + indexes);
    // Both kinds of failure become an empty string, so callers have one thing to test before they
    // turn the answer into a number.
    if (tid.empty() || tid == "-1") return "";
    return tid;
}

TEST(WaitForMultipleObjects, AnyTakesTheLowestSignalledIndexOnly) {
    ScopedSysroot sys;
    Peer p;
    ASSERT_EQ(p.Cmd("ce Global\\KVShutdown 1 0"), "0 0");  // manual: the shutdown event
    ASSERT_EQ(p.Cmd("ce Global\\KVProcEvent 0 0"), "1 0");  // auto: the process event
    Handle shutdown = OpenEvent(EVENT_ALL_ACCESS, FALSE, "Global\\KVShutdown");
    Handle proc = OpenEvent(EVENT_ALL_ACCESS, FALSE, "Global\\KVProcEvent");
    ASSERT_NE(shutdown, nullptr);
    ASSERT_NE(proc, nullptr);

    // A blocked waiter wakes for the object that was signalled.
    std::string tid = MultiWaitInPeer(p, false, INFINITE, "0 1");
    ASSERT_FALSE(tid.empty());
    ASSERT_TRUE(kelvara_test::WaitUntilBlockedInFutex(p.child().pid(), std::stoi(tid)));
    ASSERT_TRUE(SetEvent(proc));
    // The result carries the index of the object taken, and the process event is at index 1.
    EXPECT_EQ(p.Cmd("join"), std::to_string(WAIT_OBJECT_0 + 1));
    EXPECT_EQ(WaitForSingleObject(proc, 0), WAIT_TIMEOUT);  // the auto event was taken by the peer

    // Both signalled: the shutdown event (index 0) wins and the process event stays set.
    ASSERT_TRUE(SetEvent(proc));
    ASSERT_TRUE(SetEvent(shutdown));
    tid = MultiWaitInPeer(p, false, INFINITE, "0 1");
    EXPECT_EQ(p.Cmd("join"), std::to_string(WAIT_OBJECT_0));
    // A wait for any one object uses up the one it returns and no other, so this auto event still
    // holds its signal.
    EXPECT_EQ(WaitForSingleObject(proc, 0), WAIT_OBJECT_0);

    // Nothing signalled: the bound holds, for a probe and a bounded wait.
    ASSERT_TRUE(ResetEvent(shutdown));
    for (DWORD ms : {0u, 50u}) {
        const Handle both[] = {shutdown, proc};
        EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, ms), WAIT_TIMEOUT);
    }
    CloseHandle(shutdown);
    CloseHandle(proc);
}

TEST(WaitForMultipleObjects, AnySeesSemaphoresAndAbandonedMutexes) {
    ScopedSysroot sys;
    Peer owner;
    ASSERT_EQ(owner.Cmd("cs Global\\KVMultiSem 0 5"), "0 0");
    ASSERT_EQ(owner.Cmd("cm Global\\KVMultiMutex 1"), "1 0");
    Handle sem = OpenSemaphore(SEMAPHORE_ALL_ACCESS, FALSE, "Global\\KVMultiSem");
    Handle mutex = OpenMutex(MUTEX_ALL_ACCESS, FALSE, "Global\\KVMultiMutex");
    ASSERT_NE(sem, nullptr);
    ASSERT_NE(mutex, nullptr);
    const Handle set[] = {sem, mutex};
    EXPECT_EQ(WaitForMultipleObjects(2, set, FALSE, 30), WAIT_TIMEOUT);

    // The owner dies while we wait: the mutex comes abandoned, at its index.
    DWORD result = WAIT_FAILED;
    BOOL released = FALSE;
    std::thread waiter([&] {
        result = WaitForMultipleObjects(2, set, FALSE, INFINITE);
        // The release has to happen in the waiting thread, because that thread and not the test's
        // main one became the owner.
        released = ReleaseMutex(mutex);
    });
    owner.Cmd("exit 0");
    waiter.join();
    // The index is added to the abandoned result in the same way as to the normal one; the mutex
    // is at index 1.
    EXPECT_EQ(result, WAIT_ABANDONED_0 + 1);
    EXPECT_TRUE(released);

    // A peer's release wakes a blocked wait on the semaphore.
    Peer releaser;
    ASSERT_EQ(releaser.Cmd("os Global\\KVMultiSem"), "0 0");
    ASSERT_EQ(releaser.Cmd("om Global\\KVMultiMutex"), "1 0");
    // With the mutex held by the live peer, the semaphore is the only thing that can end the next
    // wait.
    ASSERT_EQ(First(releaser.Cmd("wait 1 0")), kObject0);  // held elsewhere again
    std::thread semWaiter([&] { result = WaitForMultipleObjects(2, set, FALSE, 20000); });
    // Gives the waiter time to fall asleep. Should it be late, the released count is still there
    // and the result is the same.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(releaser.Cmd("rs 0 1"), "1 0 0");
    semWaiter.join();
    EXPECT_EQ(result, WAIT_OBJECT_0);
    CloseHandle(sem);
    CloseHandle(mutex);
}

TEST(WaitForMultipleObjects, AllTakesEverythingAtOnceOrNothing) {
    ScopedSysroot sys;
    Peer p;
    ASSERT_EQ(p.Cmd("cs Global\\KVAllSem 1 1"), "0 0");
    ASSERT_EQ(p.Cmd("ce Global\\KVAllEvent 0 0"), "1 0");
    ASSERT_EQ(p.Cmd("cm Global\\KVAllMutex 0"), "2 0");
    Handle sem = OpenSemaphore(SEMAPHORE_ALL_ACCESS, FALSE, "Global\\KVAllSem");
    Handle event = OpenEvent(EVENT_ALL_ACCESS, FALSE, "Global\\KVAllEvent");
    Handle mutex = OpenMutex(MUTEX_ALL_ACCESS, FALSE, "Global\\KVAllMutex");
    const Handle set[] = {sem, event, mutex};

    // The event is not set: the wait ends on its bound and the semaphore keeps its count.
    EXPECT_EQ(WaitForMultipleObjects(3, set, TRUE, 40), WAIT_TIMEOUT);
    // The peer can take the semaphore, so the failed wait did not keep it while the event was
    // missing. The next step gives the count back for the blocked wait.
    EXPECT_EQ(First(p.Cmd("wait 0 0")), kObject0);
    EXPECT_EQ(p.Cmd("rs 0 1"), "1 0 0");

    // A blocked wait for all ends once the last one is signalled, and takes each.
    const std::string tid = MultiWaitInPeer(p, true, 20000, "0 1 2");
    ASSERT_FALSE(tid.empty());
    ASSERT_TRUE(kelvara_test::WaitUntilBlockedInFutex(p.child().pid(), std::stoi(tid)));
    // The semaphore and the mutex are already free, so the event is the last condition the blocked
    // thread is waiting for.
    ASSERT_TRUE(SetEvent(event));
    // A wait for all has no index to report, so success is the plain first value.
    EXPECT_EQ(p.Cmd("join"), std::to_string(WAIT_OBJECT_0));
    EXPECT_EQ(WaitForSingleObject(sem, 0), WAIT_TIMEOUT);
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
    EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_ABANDONED);  // the peer's waiting thread ended owning it
    CloseHandle(sem);
    CloseHandle(event);
    CloseHandle(mutex);
}

TEST(WaitForMultipleObjects, BadCallsFailAtOnce) {
    ScopedSysroot sys;
    // Manual and already set, so a wait that got past its argument checks on this event would
    // succeed. A failure below therefore comes from the checks.
    Handle event = CreateEvent(nullptr, TRUE, TRUE, nullptr);
    Handle mapping = CreateFileMapping(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 64, nullptr);
    Handle closed = CreateEvent(nullptr, TRUE, TRUE, nullptr);
    CloseHandle(closed);
    // One handle more than the limit. Each of them is valid, so the number alone is what is wrong.
    std::vector<Handle> many(MAXIMUM_WAIT_OBJECTS + 1, event);
    struct {
        const char* label;
        std::vector<Handle> set;
        BOOL all;
        DWORD error;
    } cases[] = {
        {"none", {}, FALSE, ERROR_INVALID_PARAMETER},
        {"too many", many, FALSE, ERROR_INVALID_PARAMETER},
        {"twice in all", {event, event}, TRUE, ERROR_INVALID_PARAMETER},
        {"closed", {event, closed}, FALSE, ERROR_INVALID_HANDLE},
        {"mapping", {mapping}, FALSE, ERROR_INVALID_HANDLE},
        {"null", {Handle{}}, TRUE, ERROR_INVALID_HANDLE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        SetLastError(0);
        EXPECT_EQ(WaitForMultipleObjects(static_cast<DWORD>(c.set.size()), c.set.data(), c.all, INFINITE), WAIT_FAILED);
        EXPECT_EQ(GetLastError(), c.error);
    }
    // The same handle twice is fine when any one will do.
    const Handle twice[] = {event, event};
    // Both entries are signalled, and the lower index is the one reported.
    EXPECT_EQ(WaitForMultipleObjects(2, twice, FALSE, 0), WAIT_OBJECT_0);
    CloseHandle(event);
    CloseHandle(mapping);
}

// Object files ("G.*") in both object folders of a private machine.
std::vector<std::string> ObjectFiles(const ScopedSysroot& sys) {
    std::vector<std::string> out;
    for (const char* folder : {"/run/kelvara/obj", "/run/kelvara/root-obj"}) {
        const std::string dir = sys.path() + folder;
        // A folder that does not exist yet adds nothing, so a machine without objects gives an
        // empty list.
        if (DIR* d = opendir(dir.c_str())) {
            while (const dirent* e = readdir(d))
                if (std::strncmp(e->d_name, "G.", 2) == 0) out.push_back(std::string(folder) + "/" + e->d_name);
            closedir(d);
        }
    }
    // Directory order is not defined, and callers compare the list with a fixed one.
    std::sort(out.begin(), out.end());
    return out;
}

// The last handle closed while a watcher sleeps on the mutex: the file goes
// once the watcher lets go, as it would have gone at the close.
TEST(ObjectCleanup, AMutexClosedUnderItsWatcherGoesWhenTheWatcherWakes) {
    ScopedSysroot sys;
    Handle m = CreateMutex(nullptr, FALSE, "Global\\KVWatchedClosed");
    Handle ev = CreateEvent(nullptr, FALSE, FALSE, nullptr);
    ASSERT_NE(m, nullptr);
    ASSERT_EQ(ObjectFiles(sys).size(), 1u);
    std::atomic<pid_t> tid{0};
    DWORD result = WAIT_FAILED;
    std::thread watcher([&] {
        tid = static_cast<pid_t>(syscall(SYS_gettid));
        result = WaitForMutexOwned(m, ev, 60000);
    });
    while (tid == 0) std::this_thread::yield();
    ASSERT_TRUE(kelvara_test::WaitUntilBlockedInFutex(getpid(), tid));
    // The close happens while the watcher sleeps on the same mutex, so the object has to outlast
    // its last handle until that wait is over.
    ASSERT_TRUE(CloseHandle(m));
    ASSERT_TRUE(SetEvent(ev));
    watcher.join();
    // Index 1 is the event: the close itself did not end the wait, and the event still reached the
    // watcher.
    EXPECT_EQ(result, WAIT_OBJECT_0 + 1);
    EXPECT_TRUE(ObjectFiles(sys).empty());
    CloseHandle(ev);
}

TEST(ObjectCleanup, ANamesFileGoesWithItsLastHolder) {
    ScopedSysroot sys;
    SECURITY_ATTRIBUTES interactive;
    interactive.interactiveUser = true;
    Handle mutex = CreateMutex(nullptr, TRUE, "Global\\KVCleanMutex");
    Handle sem = CreateSemaphore(&interactive, 0, 1, "Global\\KVCleanSem");
    Handle event = CreateEvent(nullptr, TRUE, FALSE, "Global\\KVCleanEvent");
    Handle mapping = CreateFileMapping(INVALID_HANDLE_VALUE, &interactive, PAGE_READWRITE, 0, 4096, "Global\\KVCleanMap");
    ASSERT_TRUE(mutex && sem && event && mapping);
    void* view = MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, 0);
    ASSERT_NE(view, nullptr);
    Peer peer;
    ASSERT_EQ(peer.Cmd("oe Global\\KVCleanEvent"), "0 0");
    EXPECT_EQ(ObjectFiles(sys).size(), 4u);

    // The mutex was made owned, and an owned mutex lives on with its owner. Without this release
    // its file would still be there after the close.
    EXPECT_TRUE(ReleaseMutex(mutex));
    for (Handle h : {mutex, sem, event, mapping}) CloseHandle(h);
    // The view still holds the mapping, the peer the event.
    EXPECT_EQ(ObjectFiles(sys), (std::vector<std::string>{"/run/kelvara/obj/G.KVCleanMap",
                                                          "/run/kelvara/root-obj/G.KVCleanEvent"}));
    EXPECT_TRUE(UnmapViewOfFile(view));
    EXPECT_EQ(peer.Cmd("close 0"), "1 0");
    EXPECT_TRUE(ObjectFiles(sys).empty());

    // A holder that dies leaves its file; the next process to use the folder removes it.
    ASSERT_EQ(peer.Cmd("cs Global\\KVCleanDead 0 1"), "1 0");
    peer.Cmd("exit 0");
    ASSERT_EQ(peer.child().Wait(20000), WAIT_OBJECT_0);
    EXPECT_EQ(ObjectFiles(sys).size(), 1u);
    Peer next;
    // The lookup itself fails, yet using the folder is enough to clear the dead holder's file.
    EXPECT_EQ(next.Cmd("oe Global\\KVNotThere"), "-1 " + std::to_string(ERROR_FILE_NOT_FOUND));
    EXPECT_TRUE(ObjectFiles(sys).empty());
}

TEST(ObjectCleanup, MutexClosedByItsOwnerGoesWhenTheOwnerThreadEnds) {
    ScopedSysroot sys;
    Peer waiter;
    ASSERT_EQ(waiter.Cmd("cm Global\\KVHeldElsewhere 0"), "0 0");
    // For each name the thread takes the mutex, closes its only handle and then ends as owner. One
    // of the two names is also held by the peer, the other by nobody else.
    std::thread([] {
        for (const char* name : {"Global\\KVOwnerGone", "Global\\KVHeldElsewhere"}) {
            Handle h = CreateMutex(nullptr, FALSE, name);
            EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_OBJECT_0);
            EXPECT_TRUE(CloseHandle(h));
        }
    }).join();
    // No handle anywhere: the name is gone and a peer makes it afresh, owned.
    EXPECT_EQ(ObjectFiles(sys), std::vector<std::string>{"/run/kelvara/root-obj/G.KVHeldElsewhere"});
    EXPECT_EQ(waiter.Cmd("om Global\\KVOwnerGone"), "-1 " + std::to_string(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(waiter.Cmd("cm Global\\KVOwnerGone 1"), "1 0");
    Handle fresh = OpenMutex(MUTEX_ALL_ACCESS, FALSE, "Global\\KVOwnerGone");
    ASSERT_NE(fresh, nullptr);
    // The peer made it anew with initial ownership, so a probe from here must find it held.
    EXPECT_EQ(WaitForSingleObject(fresh, 0), WAIT_TIMEOUT);
    CloseHandle(fresh);
    // A peer that still holds a handle finds it abandoned at once.
    EXPECT_EQ(First(waiter.Cmd("wait 0 0")), kAbandoned);
}

}  // namespace

TEST(UntrustedViews, ADesktopFacingViewCutShorterReadsAsBrokenNotACrash) {
    ScopedSysroot sys;
    SECURITY_ATTRIBUTES interactive;
    interactive.interactiveUser = true;
    Handle shared = CreateFileMapping(INVALID_HANDLE_VALUE, &interactive, PAGE_READWRITE, 0, 500000, "Global\\GUISMMMS");
    Handle rootOnly = CreateFileMapping(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, "Global\\AMSM");
    ASSERT_TRUE(shared && rootOnly);
    char* view = static_cast<char*>(MapViewOfFile(shared, FILE_MAP_ALL_ACCESS, 0, 0, 0));
    char* other = static_cast<char*>(MapViewOfFile(rootOnly, FILE_MAP_ALL_ACCESS, 0, 0, 0));
    ASSERT_TRUE(view && other);
    std::strcpy(view, "SET_MALWARE_SENTRY_IGNORE_PATH|/|");
    EXPECT_TRUE(ViewIntact(view));
    EXPECT_TRUE(ViewIntact(other));

    // What a member of the desktop group can do to the file while we read it.
    for (off_t cut : {off_t{65536 + 4096}, off_t{0}}) {
        SCOPED_TRACE(cut);
        ASSERT_EQ(truncate((sys.path() + "/run/kelvara/obj/G.GUISMMMS").c_str(), cut), 0);
        // Volatile forces the read to take place, so that the access past the end is really made.
        // It must give zero and let the program go on.
        volatile char far = view[400000];  // past the end: would raise SIGBUS unguarded
        EXPECT_EQ(far, 0);
        // A zero byte alone could be true content, so a reader has to ask this to learn that the
        // view was cut short.
        EXPECT_FALSE(ViewIntact(view));
    }
    // The loss is recorded for the one view it happened to; the other mapping's view keeps its
    // good state.
    EXPECT_TRUE(ViewIntact(other));
    EXPECT_TRUE(UnmapViewOfFile(view));
    EXPECT_TRUE(UnmapViewOfFile(other));
    CloseHandle(shared);
    CloseHandle(rootOnly);
}
