// A second process for the kernel-object and process tests. Reads one command
// per line on stdin and answers with one line on stdout; see Run() for the
// commands. Started with --exit N, --print or --sleep it serves the process
// tests instead.
#include <dirent.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/kernel_objects.h"
#include "platform/process.h"

using namespace plat;

namespace {

// Run only appends here, and "close" leaves the entry in place, so an index once given to the test
// keeps meaning the same slot.
std::vector<Handle> g_handles;
// Keyed by handle index and filled at the first "read" or "write" of that index.
std::map<int, char*> g_views;
std::vector<std::thread> g_threads;
// Each result has its own heap cell, because a waiting thread keeps a pointer to it while the
// vector may grow and move its elements.
std::vector<std::unique_ptr<DWORD>> g_results;
std::vector<std::unique_ptr<SingleInstanceLock>> g_instances;

// A command sent without a number leaves i at -1, which lands here as nullptr, like an index past
// the end.
Handle At(int i) { return i >= 0 && i < static_cast<int>(g_handles.size()) ? g_handles[i] : nullptr; }

// Saves the last error before the string and vector work can disturb it, and reports it on success
// too. A third handle made without error answers "2 0"; a failure answers "-1" and the code.
std::string Added(Handle h) {
    const DWORD err = GetLastError();
    if (!h) return "-1 " + std::to_string(err);
    g_handles.push_back(h);
    return std::to_string(g_handles.size() - 1) + " " + std::to_string(err);
}

// The cache is asked before the handle, so an index mapped once keeps its view even after "close".
// A failed mapping is not stored, so the next command tries again.
char* ViewOf(int i) {
    auto it = g_views.find(i);
    if (it != g_views.end()) return it->second;
    char* v = static_cast<char*>(MapViewOfFile(At(i), FILE_MAP_ALL_ACCESS, 0, 0, 0));
    if (v) g_views[i] = v;
    return v;
}

// Runs a wait on a thread of its own; "join" collects the result. The answer
// is the waiting thread's id, so the test can see it block.
std::string StartWaiter(std::function<DWORD()> wait) {
    g_results.push_back(std::make_unique<DWORD>(WAIT_FAILED));
    DWORD* out = g_results.back().get();
    int fds[2];
    if (pipe(fds) != 0) return "-1";
    // The thread gets copies of the pointer and the pipe's write end, since this function returns
    // while the wait still runs. It sends the kernel's thread id, the one found under
    // /proc/<pid>/task, before it starts to wait.
    g_threads.emplace_back([wait = std::move(wait), out, fd = fds[1]] {
        const pid_t tid = static_cast<pid_t>(syscall(SYS_gettid));
        if (write(fd, &tid, sizeof tid) != sizeof tid) return;
        close(fd);
        *out = wait();
    });
    pid_t tid = -1;
    // Blocks until the thread has sent its id. That proves the thread runs, not that it already
    // sleeps, so the test still has to poll with WaitUntilBlockedInFutex.
    if (read(fds[0], &tid, sizeof tid) != sizeof tid) tid = -1;
    close(fds[0]);
    return std::to_string(tid);
}

// Commands that take a name or a list are handled before the shared read of i; the rest begin with
// a handle index. All run on the main thread, so a mutex taken by "wait" can be released by a
// later "rm".
std::string Run(const std::string& line) {
    std::istringstream in(line);
    std::string cmd, name;
    int i = -1;
    in >> cmd;
    if (cmd == "cm") {
        int owned = 0;
        in >> name >> owned;
        return Added(CreateMutex(nullptr, owned, name.c_str()));
    }
    if (cmd == "cs") {
        LONG init = 0, max = 0;
        in >> name >> init >> max;
        return Added(CreateSemaphore(nullptr, init, max, name.c_str()));
    }
    if (cmd == "ce") {
        int manual = 0, state = 0;
        in >> name >> manual >> state;
        return Added(CreateEvent(nullptr, manual, state, name.c_str()));
    }
    if (cmd == "cf") {
        DWORD size = 0;
        in >> name >> size;
        return Added(CreateFileMapping(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, size, name.c_str()));
    }
    // The comma operator finishes reading name before the open call uses it.
    if (cmd == "om") return in >> name, Added(OpenMutex(MUTEX_ALL_ACCESS, FALSE, name.c_str()));
    if (cmd == "os") return in >> name, Added(OpenSemaphore(SEMAPHORE_ALL_ACCESS, FALSE, name.c_str()));
    if (cmd == "oe") return in >> name, Added(OpenEvent(EVENT_ALL_ACCESS, FALSE, name.c_str()));
    if (cmd == "of") return in >> name, Added(OpenFileMapping(FILE_MAP_ALL_ACCESS, FALSE, name.c_str()));
    if (cmd == "bgmulti") {
        // bgmulti ALL MS I J ...: a thread waits for several handles; "join" gives its result.
        int all = 0;
        DWORD ms = INFINITE;
        in >> all >> ms;
        std::vector<Handle> hs;
        // Reads indices to the end of the line: "bgmulti 1 5000 0 2" waits up to 5000 ms for both
        // handles 0 and 2.
        for (int k; in >> k;) hs.push_back(At(k));
        return StartWaiter([hs, all, ms] {
            return WaitForMultipleObjects(static_cast<DWORD>(hs.size()), hs.data(), all, ms);
        });
    }
    in >> i;
    // The call under test is evaluated as the argument, so GetLastError here runs after it.
    auto result = [](BOOL ok) { return std::to_string(ok) + " " + std::to_string(GetLastError()); };
    if (cmd == "wait") {
        DWORD ms = 0;
        in >> ms;
        const DWORD r = WaitForSingleObject(At(i), ms);
        return std::to_string(r) + " " + std::to_string(GetLastError());
    }
    if (cmd == "rm") return result(ReleaseMutex(At(i)));
    if (cmd == "rs") {
        LONG n = 1, prev = -1;
        in >> n;
        const BOOL ok = ReleaseSemaphore(At(i), n, &prev);
        return std::to_string(ok) + " " + std::to_string(prev) + " " + std::to_string(GetLastError());
    }
    if (cmd == "set") return result(SetEvent(At(i)));
    if (cmd == "reset") return result(ResetEvent(At(i)));
    if (cmd == "pulse") return result(PulseEvent(At(i)));
    if (cmd == "close") return result(CloseHandle(At(i)));
    if (cmd == "write") {
        std::size_t off = 0;
        std::string text;
        in >> off >> text;
        char* v = ViewOf(i);
        if (!v) return "0";
        // Copies the terminating zero as well, so that "read" knows where to stop: "write 0 8 abc"
        // stores four bytes from offset 8.
        std::memcpy(v + off, text.c_str(), text.size() + 1);
        return "1";
    }
    if (cmd == "read") {
        std::size_t off = 0;
        in >> off;
        char* v = ViewOf(i);
        if (!v) return "<no view>";
        // An empty answer line would look to Peer::Cmd's caller like a timeout, so a zero byte
        // gets a word of its own.
        return v[off] ? std::string(v + off) : "<empty>";
    }
    if (cmd == "bgwait" || cmd == "threadown") {
        // The answer is the waiting thread's id, so the test can see it block.
        DWORD ms = INFINITE;
        in >> ms;
        Handle h = At(i);
        const bool own = cmd == "threadown";
        // A "threadown" thread ends still owning the mutex.
        return StartWaiter([h, ms, own] { return WaitForSingleObject(h, own ? INFINITE : ms); });
    }
    if (cmd == "join") {
        std::string out;
        // Blocks until every waiter has returned; only then are the results safe to read. They
        // come in start order, so a wait that succeeded followed by one that timed out gives "0
        // 258".
        for (auto& t : g_threads) t.join();
        for (auto& r : g_results) out += (out.empty() ? "" : " ") + std::to_string(*r);
        g_threads.clear();
        g_results.clear();
        return out;
    }
    if (cmd == "instance") {
        // Reading the name as a number into i has put the stream in a failed state, so it is
        // cleared and the line parsed again from the start.
        in.clear();
        in.str(line);
        in >> cmd >> name;
        g_instances.push_back(std::make_unique<SingleInstanceLock>());
        return result(g_instances.back()->Acquire(name));
    }
    // _Exit skips static destructors, so neither the locks in g_instances nor unjoined threads are
    // torn down by this process. No answer line is sent.
    if (cmd == "exit") std::_Exit(i);  // ends without closing anything
    return "?";
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 3 && std::strcmp(argv[1], "--exit") == 0) return std::atoi(argv[2]);
    if (argc >= 2 && std::strcmp(argv[1], "--sleep") == 0) {
        // pause returns after a handled signal, hence the loop.
        for (;;) pause();
    }
    if (argc >= 2 && std::strcmp(argv[1], "--print") == 0) {
        char cwd[4096] = "";
        if (!getcwd(cwd, sizeof cwd)) return 2;
        std::printf("cwd=%s\n", cwd);
        for (int a = 0; a < argc; ++a) std::printf("arg=%s\n", argv[a]);
        const char* v = std::getenv("KV_PEER_VALUE");
        std::printf("env=%s\n", v ? v : "<unset>");
        std::printf("uid=%d\ngid=%d\n", static_cast<int>(getuid()), static_cast<int>(getgid()));
        gid_t groups[64];
        const int ng = getgroups(64, groups);
        for (int g = 0; g < ng; ++g) std::printf("group=%d\n", static_cast<int>(groups[g]));
        // Descriptors beyond 0, 1 and 2 that the peer inherited.
        if (DIR* d = opendir("/proc/self/fd")) {
            // Listing the folder opens a descriptor itself, which must not be counted as
            // inherited.
            const int own = dirfd(d);
            while (const dirent* e = readdir(d)) {
                const int fd = std::atoi(e->d_name);
                if (e->d_name[0] != '.' && fd > 2 && fd != own) std::printf("fd=%d\n", fd);
            }
            closedir(d);
        }
        return 0;
    }
    std::string line;
    while (std::getline(std::cin, line)) {
        // endl flushes; without it the answer could sit in the buffer while the test waits for it.
        // The loop ends when the test closes its end of the pipe.
        std::cout << Run(line) << std::endl;
    }
    return 0;
}
