// The local channel mechanism shared by the agent, the three protection
// programs and the desktop program: presence and handshake mutexes, slot
// channels, mailboxes and the process-id handshake, all on named kernel
// objects of the platform layer. Each type holds its handles, is unset until
// created or opened, and closes what it holds on Close() or destruction, so a
// global of one of these types is the "handle kept in a named global": create
// and open act only while it is unset.
//
// Results: Create/Open return 1 for success and 0 for failure (failed() then
// names the object that could not be made); sends return a ChannelResult.
#pragma once

#include <atomic>
#include <cstddef>
#include <string>
#include <string_view>

#include "channels/channel_names.h"
#include "platform/kernel_objects.h"

namespace kelvara {

// Every channel memory holds a NUL-terminated text of at most 499,999 bytes.
inline constexpr std::size_t kChannelMemorySize = 500000;
inline constexpr std::size_t kPidMapSize = 256;

// Wait bounds of the programs.
inline constexpr plat::DWORD kAgentToComponentWaitMs = 180000;
inline constexpr plat::DWORD kDesktopToPeerWaitMs = 3000;
inline constexpr plat::DWORD kComponentToDesktopWaitMs = 1000;
inline constexpr plat::DWORD kControlFileWaitMs = 2000;
// How long a starting program waits to take over the presence mutex that its
// previous instance left behind (a peer's probe holds it only for a moment).
inline constexpr plat::DWORD kPresenceTakeoverWaitMs = 5000;
// How long a protection program waits for the agent's echo before it refuses
// the link for this turn (a finished handshake leaves the semaphore free).
inline constexpr plat::DWORD kPidVerifyWaitMs = 1000;

enum class ChannelResult {
    Done,      // written, appended or taken
    Busy,      // the semaphore or mutex was not obtained within the bound
    TooLarge,  // would not fit into the memory; nothing was changed
    NotOpen,   // the channel's handles are unset
};

// How a probe reads an abandoned presence mutex.
enum class PresenceRule {
    // Only a plain acquisition means the owner is gone; an abandoned one (or a
    // failed wait) counts as running once, and the next probe reports gone.
    Component,
    // A plain or abandoned acquisition, a failed wait or an unset handle all
    // mean the owner is gone.
    Desktop,
};

// A named mutex in one of its channel roles: presence mutex, handshake mutex
// or mailbox lock. It counts the acquisitions made through it, so Close and a
// "gone" probe give back everything this process took.
class ChannelMutex {
public:
    ChannelMutex() = default;
    ~ChannelMutex();
    ChannelMutex(const ChannelMutex&) = delete;
    ChannelMutex& operator=(const ChannelMutex&) = delete;

    // Handshake mutex. initialOwner gives ownership only when the object is
    // made fresh; on an existing object the caller does not own it.
    int Create(const char* name, bool initialOwner = false);
    // Presence mutex of the running program: created owned. When an earlier
    // instance's object survived (a peer still held it), takes it over,
    // waiting at most waitMs; 0 when it cannot be owned.
    int CreatePresence(const char* name, plat::DWORD waitMs = kPresenceTakeoverWaitMs);
    int Open(const char* name);

    // Raw wait; WAIT_OBJECT_0 and WAIT_ABANDONED leave the caller owning it.
    plat::DWORD Wait(plat::DWORD milliseconds);
    // True when obtained (also abandoned).
    bool Take(plat::DWORD milliseconds);
    bool Release();
    // Zero-wait sample of a handshake mutex: true while another holds it. When
    // the sample obtains it, it is released at once.
    bool HeldElsewhere();
    // Presence probe: 1 while the owner runs, 0 when it is gone (what the
    // probe took is then released at once).
    int OwnerRunning(PresenceRule rule);

    // Gives back what this process took through this object, then closes.
    void Close();

    bool IsSet() const { return h_ != nullptr; }
    bool existed() const { return existed_; }  // last Create found the object
    plat::Handle handle() const { return h_; }
    const char* name() const { return name_; }

private:
    void ReleaseAllHeld();
    plat::Handle h_ = nullptr;
    const char* name_ = nullptr;
    std::atomic<int> held_{0};
    bool existed_ = false;
};

// A named semaphore (wake semaphores; also the parts of the channels below).
class ChannelSemaphore {
public:
    ChannelSemaphore() = default;
    ~ChannelSemaphore();
    ChannelSemaphore(const ChannelSemaphore&) = delete;
    ChannelSemaphore& operator=(const ChannelSemaphore&) = delete;

    int Create(const char* name, plat::LONG initial, plat::LONG maximum);
    int Open(const char* name);
    bool Take(plat::DWORD milliseconds);
    // False when the count is already at its maximum (nothing changes).
    bool Release();
    void Close();
    bool IsSet() const { return h_ != nullptr; }
    bool existed() const { return existed_; }
    plat::Handle handle() const { return h_; }

private:
    plat::Handle h_ = nullptr;
    bool existed_ = false;
};

// A named shared memory mapped whole, read-write. Every access checks first
// that the memory is intact (see Intact()).
class ChannelMemory {
public:
    ChannelMemory() = default;
    ~ChannelMemory();
    ChannelMemory(const ChannelMemory&) = delete;
    ChannelMemory& operator=(const ChannelMemory&) = delete;

    int Create(const char* name, std::size_t size);
    int Open(const char* name, std::size_t size);
    void Close();
    bool IsSet() const { return view_ != nullptr; }
    bool existed() const { return existed_; }
    char* data() const { return view_; }
    std::size_t size() const { return size_; }

    // The NUL-terminated text at the start, never read past the memory.
    std::string Text() const;
    std::size_t TextLength() const;
    void Clear();
    // Replaces or appends (with an optional joint before it when the memory
    // already holds text). TooLarge leaves the memory as it was.
    ChannelResult Replace(std::string_view text);
    ChannelResult Append(std::string_view text, std::string_view joint = {});

    // Checked before every access: a desktop-facing memory may be cut shorter
    // by a less trusted process; it is then refused (logged once), never read.
    bool Intact() const;

private:
    int Map(plat::Handle h, plat::DWORD access, std::size_t size, bool existed, const char* name);
    plat::Handle h_ = nullptr;
    char* view_ = nullptr;
    std::size_t size_ = 0;
    bool existed_ = false;
    const char* name_ = nullptr;
    mutable std::atomic<bool> broken_{false};
};

// How a slot write treats text that is already in the memory.
enum class SlotWrite {
    Replace,  // command channels: the text replaces the memory's content
    Append,   // report channels: the text is added to what is there
};

// One text at a time from one writer program to one reader program.
class SlotChannel {
public:
    // Writer semaphore 1 of 1, reader semaphore 0 of 1, 500,000-byte memory
    // (the counts are ignored when the objects survive from earlier).
    int Create(const SlotNames& names, std::size_t memorySize = kChannelMemorySize);
    int Open(const SlotNames& names, std::size_t memorySize = kChannelMemorySize);

    // Writer side, whole: wait for the writer semaphore at most waitMs, put the
    // text, release the reader semaphore. Busy and TooLarge write nothing.
    ChannelResult Write(std::string_view text, plat::DWORD waitMs, SlotWrite mode = SlotWrite::Replace);
    // Writer side, step by step (for writers that divert to a cache file when
    // the slot is not free at once).
    bool AcquireWriter(plat::DWORD waitMs);
    ChannelResult Put(std::string_view text, SlotWrite mode);
    bool ReleaseReader();

    // Reader side, whole: when the reader semaphore is obtained within waitMs,
    // append the memory's text to `into`, empty the memory and release the
    // writer semaphore. True when the slot was signalled (even if empty).
    bool Read(std::string& into, plat::DWORD waitMs = 0);
    // Reader side, step by step.
    bool TryTakeReader(plat::DWORD waitMs = 0);
    std::string TakeText();  // copies and empties the memory
    bool ReleaseWriter();    // refused without effect when already free
    // The reader semaphore, for a wait on several objects: a wait that
    // obtains it stands for TryTakeReader.
    plat::Handle readerHandle() const { return reader_.handle(); }

    // releaseSemaphores: release each semaphore by one before closing, so a
    // peer blocked on this channel is let go (the agent's command channels,
    // the programs' view of them).
    void Close(bool releaseSemaphores = false);

    bool IsSet() const { return memory_.IsSet(); }
    bool existed() const { return existed_; }
    const char* failed() const { return failed_; }
    ChannelMemory& memory() { return memory_; }
    const ChannelMemory& memory() const { return memory_; }

private:
    ChannelSemaphore writer_;
    ChannelSemaphore reader_;
    ChannelMemory memory_;
    bool existed_ = false;
    const char* failed_ = nullptr;
};

// Zero or more messages joined by "\n|", appended by any writer and taken
// whole by the one reader.
class Mailbox {
public:
    int Create(const MailboxNames& names);  // mutex not owned, 500,000 bytes
    int Open(const MailboxNames& names);

    // Appends the message ("\n|" first when the mailbox holds text) while
    // holding the mutex, waited for at most waitMs.
    ChannelResult Append(std::string_view message, plat::DWORD waitMs);
    // Replaces `out` with the whole text and empties the mailbox.
    ChannelResult Take(std::string& out, plat::DWORD waitMs);

    void Close();

    bool IsSet() const { return memory_.IsSet() && mutex_.IsSet(); }
    bool existed() const { return existed_; }
    const char* failed() const { return failed_; }
    ChannelMutex& mutex() { return mutex_; }
    ChannelMemory& memory() { return memory_; }

private:
    ChannelMutex mutex_;
    ChannelMemory memory_;
    bool existed_ = false;
    const char* failed_ = nullptr;
};

// Outcome of the agent's side of the process-id handshake.
enum class PidCheck {
    Verified,  // the map held the expected id; echoed back
    Refused,   // empty map or another id; "0" written into the map
    TimedOut,  // the program never released its reader semaphore
    NotOpen,
};

// The process-id handshake between a protection program (creator) and the
// agent (opener): a 256-byte map holding a process id as "%ld" text, guarded
// by a writer semaphore (1 of 1) and a reader semaphore (0 of 1).
class PidMap {
public:
    // Program side: creates the objects and publishes its own id.
    int Create(const PidMapNames& names, long ownPid);
    // Program side, first link after start-up: release the reader semaphore.
    bool Announce();
    // Program side, every later link: wait at most waitMs for the writer
    // semaphore and accept the agent only when the map holds ownPid; on any
    // other number write ownPid back. The reader semaphore is released in
    // every case. 1 accepted, 0 refused.
    int VerifyAgent(long ownPid, plat::DWORD waitMs = kPidVerifyWaitMs);

    // Agent side.
    int Open(const PidMapNames& names);
    // Waits at most waitMs for the reader semaphore, compares the map with
    // expectedPid, echoes it back (or writes "0") and releases the writer
    // semaphore (also on a time-out).
    PidCheck CheckProgram(long expectedPid, plat::DWORD waitMs = kAgentToComponentWaitMs);
    bool ReleaseWriter();

    // The id in the map; false when the map is empty or holds no number.
    bool ReadPid(long* pid) const;
    void WritePid(long pid);

    void Close();

    bool IsSet() const { return slot_.IsSet(); }
    bool existed() const { return slot_.existed(); }
    const char* failed() const { return slot_.failed(); }

private:
    // The same three objects as a slot channel, with a 256-byte memory.
    SlotChannel slot_;
};

}  // namespace kelvara
