// Slot channel round trip between two processes (writer semaphore, text into
// a 500,000-byte mapping, reader semaphore; the peer reads, empties the slot
// and releases the writer semaphore) against a pipe ping-pong carrying the
// same text one way and a one-byte answer back.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/kernel_objects.h"
#include "platform/process.h"

using namespace plat;
using Clock = std::chrono::steady_clock;

namespace {

// Times both channels at three text sizes by starting this same binary again as the peer, chosen
// by a command-line flag, so each trip crosses a real process boundary. The parent creates the
// named semaphores and mapping before it spawns the slot peer, which only opens them. Both timing
// functions run untimed warm-up turns first, then divide the elapsed time by the rounds and wait
// for their peer to exit. A separate loop prices a mutex probe within one process.
constexpr DWORD kSlotBytes = 500000;

std::string SelfPath() {
    std::vector<char> buf(4096);
    const ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size() - 1);
    // readlink writes no terminator, so the string is built from the returned length; a failure
    // gives an empty string.
    return n > 0 ? std::string(buf.data(), static_cast<std::size_t>(n)) : std::string();
}

// Loops because a pipe may hand over a text in pieces. End of file and a read error both give
// false.
bool ReadFull(int fd, char* p, std::size_t n) {
    while (n) {
        const ssize_t r = read(fd, p, n);
        if (r <= 0) return false;
        p += r;
        n -= static_cast<std::size_t>(r);
    }
    return true;
}

int SlotPeer() {
    Handle ws = OpenSemaphore(SEMAPHORE_ALL_ACCESS, FALSE, "Global\\BenchWS");
    Handle rs = OpenSemaphore(SEMAPHORE_ALL_ACCESS, FALSE, "Global\\BenchRS");
    Handle m = OpenFileMapping(FILE_MAP_ALL_ACCESS, FALSE, "Global\\BenchM");
    if (!ws || !rs || !m) return 2;
    auto view = static_cast<char*>(MapViewOfFile(m, FILE_MAP_ALL_ACCESS, 0, 0, 0));
    if (!view) return 2;
    std::vector<char> copy(kSlotBytes);
    for (;;) {
        if (WaitForSingleObject(rs, INFINITE) != WAIT_OBJECT_0) return 3;
        // The cap keeps len + 1 within kSlotBytes, so the copy below fits both the mapping and the
        // buffer.
        const std::size_t len = strnlen(view, kSlotBytes - 1);
        std::memcpy(copy.data(), view, len + 1);
        view[0] = '\0';
        // Released only after the copy and the emptying, since the writer may overwrite the slot
        // from here on.
        ReleaseSemaphore(ws, 1, nullptr);
        if (std::strcmp(copy.data(), "QUIT") == 0) return 0;
    }
}

int PipePeer(std::size_t len) {
    std::vector<char> buf(len);
    for (;;) {
        // End of file is the normal way out: the parent closes its write end when it is done.
        if (!ReadFull(0, buf.data(), len)) return 0;
        if (write(1, "k", 1) != 1) return 3;
    }
}

double SlotRoundTrip(const std::string& self, const std::string& text, int rounds) {
    // Starts at 1 because the slot is free, so the first turn passes at once; the reader semaphore
    // starts at 0 and holds the peer until a text is posted.
    Handle ws = CreateSemaphore(nullptr, 1, 1, "Global\\BenchWS");
    Handle rs = CreateSemaphore(nullptr, 0, 1, "Global\\BenchRS");
    Handle m = CreateFileMapping(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, kSlotBytes, "Global\\BenchM");
    auto view = static_cast<char*>(MapViewOfFile(m, FILE_MAP_WRITE, 0, 0, 0));
    if (!ws || !rs || !m || !view) return -1;
    ChildProcess peer = Spawn({self, "--slot-peer"});
    if (!peer.valid()) return -1;
    // Returns once the text is posted, not once it is read; the next turn's wait on ws is what
    // completes the trip. The text and its terminator must fit in kSlotBytes.
    auto turn = [&](const std::string& t) {
        WaitForSingleObject(ws, INFINITE);
        std::memcpy(view, t.c_str(), t.size() + 1);
        ReleaseSemaphore(rs, 1, nullptr);
    };
    for (int i = 0; i < 1000; ++i) turn(text);  // warm-up
    const auto start = Clock::now();
    for (int i = 0; i < rounds; ++i) turn(text);
    WaitForSingleObject(ws, INFINITE);  // the last text has been read
    const auto end = Clock::now();
    // Gives back the count taken by the wait above; without it the QUIT turn would block forever,
    // as the peer releases ws only after reading a text.
    ReleaseSemaphore(ws, 1, nullptr);
    turn("QUIT");
    peer.Wait(INFINITE);
    UnmapViewOfFile(view);
    for (Handle h : {ws, rs, m}) CloseHandle(h);
    return std::chrono::duration<double, std::nano>(end - start).count() / rounds;
}

double PipeRoundTrip(const std::string& self, const std::string& text, int rounds) {
    int down[2], up[2];
    if (pipe2(down, O_CLOEXEC) != 0 || pipe2(up, O_CLOEXEC) != 0) return -1;
    SpawnOptions o;
    o.stdinFd = down[0];
    o.stdoutFd = up[1];
    // A pipe keeps no message boundaries, so the peer is told the text length up front.
    ChildProcess peer = Spawn({self, "--pipe-peer", std::to_string(text.size())}, o);
    close(down[0]);
    // With the parent's copy closed, a peer that dies shows up as end of file on up[0] instead of
    // a read that never returns.
    close(up[1]);
    if (!peer.valid()) return -1;
    char ack = 0;
    auto turn = [&] {
        if (write(down[1], text.data(), text.size()) != static_cast<ssize_t>(text.size())) std::exit(1);
        if (!ReadFull(up[0], &ack, 1)) std::exit(1);
    };
    for (int i = 0; i < 1000; ++i) turn();
    const auto start = Clock::now();
    for (int i = 0; i < rounds; ++i) turn();
    const auto end = Clock::now();
    // Must come before the wait: this end of file is what makes the peer leave its loop.
    close(down[1]);
    close(up[0]);
    peer.Wait(INFINITE);
    return std::chrono::duration<double, std::nano>(end - start).count() / rounds;
}

double ProbeCost(int rounds) {
    Handle m = CreateMutex(nullptr, FALSE, "Global\\BenchProbe");
    const auto start = Clock::now();
    for (int i = 0; i < rounds; ++i) {
        if (WaitForSingleObject(m, 0) == WAIT_OBJECT_0) ReleaseMutex(m);
    }
    const auto end = Clock::now();
    CloseHandle(m);
    return std::chrono::duration<double, std::nano>(end - start).count() / rounds;
}

}  // namespace

int main(int argc, char** argv) {
    // Peer modes are handled first, so a peer makes no folder of its own and its flag is not
    // parsed as a round count.
    if (argc >= 2 && std::strcmp(argv[1], "--slot-peer") == 0) return SlotPeer();
    if (argc >= 3 && std::strcmp(argv[1], "--pipe-peer") == 0) return PipePeer(std::strtoul(argv[2], nullptr, 10));
    // Usage: slot_roundtrip_bench [rounds] [folder for the private machine]
    // The default folder is /dev/shm, a tmpfs like the real /run.
    const int rounds = argc >= 2 ? std::atoi(argv[1]) : 100000;
    const std::string base = argc >= 3 ? argv[2] : (access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp");
    std::string tmpl = base + "/kvbench-XXXXXX";
    std::vector<char> rootBuf(tmpl.begin(), tmpl.end());
    rootBuf.push_back('\0');
    char* root = rootBuf.data();
    if (!mkdtemp(root)) return 1;
    std::printf("objects under %s\n", base.c_str());
    setenv("KELVARA_SYSROOT", root, 1);  // a private machine; the peers inherit it
    const std::string self = SelfPath();

    std::printf("%-10s %14s %14s %8s\n", "text", "slot ns/trip", "pipe ns/trip", "ratio");
    for (std::size_t size : {64u, 4096u, 65536u}) {
        // One character short of size, leaving room for the terminator: 64 gives 63 characters, 64
        // bytes in the slot and 63 through the pipe.
        std::string text(size - 1, 'x');
        text.replace(0, 13, "RECORD|2010-0");
        // With the default 100000 rounds, only the 65536 size drops to 25000.
        const int n = size > 4096 ? rounds / 4 : rounds;
        const double slot = SlotRoundTrip(self, text, n);
        const double pipe = PipeRoundTrip(self, text, n);
        std::printf("%-10zu %14.0f %14.0f %8.2f\n", size, slot, pipe, slot / pipe);
    }
    std::printf("presence probe (0 ms wait + release): %.0f ns\n", ProbeCost(rounds * 10));
    std::filesystem::remove_all(root);
    return 0;
}
