// Test isolation helpers: every test gets its own temp folders and its own
// private machine (KELVARA_SYSROOT), so tests can run in parallel.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace kelvara_test {

// A command prefix that starts a program with a stack limit larger than the
// address space: the system refuses every new thread of it, as it does one
// out of memory.
inline const std::vector<std::string> kNoThreads{"/usr/bin/prlimit", "--stack=281474976710656", "--"};

// A fresh folder under $TMPDIR, removed with everything in it on destruction.
class TempDir {
public:
    explicit TempDir(const std::string& tag = "kv");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

private:
    std::string path_;
};

// Points KELVARA_SYSROOT at a fresh temp folder for the life of the object
// (children started afterwards inherit it). Every program still running on
// that machine root at the end is ended and fails the test; a watcher
// process (kelvara_reaper) ends them too when the test is killed first.
class ScopedSysroot {
public:
    ScopedSysroot();
    ~ScopedSysroot();
    ScopedSysroot(const ScopedSysroot&) = delete;
    ScopedSysroot& operator=(const ScopedSysroot&) = delete;
    const std::string& path() const { return dir_.path(); }

private:
    TempDir dir_;
    std::string old_;
    bool had_old_ = false;
    int watcher_ = -1;  // write end of the watcher's standard input
};

// build/bin/<name>, from KELVARA_BIN set by CTest.
std::string BinPath(const std::string& name);
// build/tests/<name>, for helper programs that tests start.
std::string TestBinPath(const std::string& name);
// The source tree root, for fixtures and peers.
std::string SourcePath(const std::string& rel);
// A TCP port on 127.0.0.1 that nothing listened on a moment ago, for a
// server a test starts later; 0 when none could be had.
int UnusedLoopbackPort();

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& bytes);
// Writes the file aside and renames it in, so a peer that polls for it never
// takes it half-written.
void DropFile(const std::string& path, const std::string& bytes);

// Asks `done` every stepMs until it holds or timeoutMs have passed, and once
// more at the end; true when it held. For what another process or thread
// brings about in its own time.
bool WaitUntil(const std::function<bool()>& done, int timeoutMs, int stepMs = 50);

}  // namespace kelvara_test
