/*
 * Carries texts between processes over named mutexes, semaphores and mapped memory. A slot channel
 * passes a turn back and forth: the writer takes the writer semaphore, puts its text and releases
 * the reader semaphore; the reader takes that one, empties the memory and releases the writer
 * semaphore. A mailbox guards the same kind of memory with one mutex, and the process-id map
 * reuses the slot objects to exchange a number. A channel is set up completely or closed again,
 * and its memory comes last, so a mapped memory shows that the other parts are there too.
 */
#include "channels/local_channels.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "support/ItQPX_Logging.h"

namespace kelvara {

namespace {

constexpr const char* kSource = "local_channels";

void LogChannel(const char* function, const std::string& text, int level = QPX_LOG_DEBUG) {
    ItUpdateQPXLog(kSource, function, text.c_str(), level);
}

bool Obtained(plat::DWORD r) { return r == plat::WAIT_OBJECT_0 || r == plat::WAIT_ABANDONED; }

// A name whose file another user planted is refused by the platform layer; the
// peer then counts as absent.
plat::Handle Checked(plat::Handle h, const char* name) {
    if (!h && plat::GetLastError() == plat::ERROR_ACCESS_DENIED)
        LogChannel("Open", std::string("Refused ") + name + ": its object file has a foreign owner or mode.",
                   QPX_LOG_ERROR);
    return h;
}

}  // namespace

// ---------------------------------------------------------------- ChannelMutex

ChannelMutex::~ChannelMutex() { Close(); }

int ChannelMutex::Create(const char* name, bool initialOwner) {
    if (h_) return 1;
    // A leftover ERROR_ALREADY_EXISTS from an earlier call would otherwise make a fresh object
    // look like an existing one below.
    plat::SetLastError(plat::ERROR_SUCCESS);
    plat::Handle h = Checked(plat::CreateMutex(ChannelSecurity(name), initialOwner ? plat::TRUE : plat::FALSE, name), name);
    if (!h) return 0;
    existed_ = plat::GetLastError() == plat::ERROR_ALREADY_EXISTS;
    h_ = h;
    name_ = name;
    // On an existing object the request for ownership has no effect, so nothing is counted and
    // Close has nothing to give back.
    held_ = (initialOwner && !existed_) ? 1 : 0;
    return 1;
}

int ChannelMutex::CreatePresence(const char* name, plat::DWORD waitMs) {
    if (h_) return 1;
    if (!Create(name, true)) return 0;
    if (!existed_) return 1;
    // The object outlived our previous instance because a peer still holds a
    // handle; a presence mutex that we do not own would tell that peer we are
    // gone, so take it (abandoned by the dead instance, or freed by the peer's
    // next probe).
    if (Take(waitMs)) return 1;
    LogChannel("CreatePresence", std::string("Presence mutex is held by another process: ") + name,
               QPX_LOG_ERROR);
    Close();
    return 0;
}

int ChannelMutex::Open(const char* name) {
    if (h_) return 1;
    plat::Handle h = Checked(plat::OpenMutex(plat::MUTEX_ALL_ACCESS, plat::FALSE, name, ChannelSecurity(name)), name);
    if (!h) return 0;
    h_ = h;
    name_ = name;
    existed_ = true;
    held_ = 0;
    return 1;
}

plat::DWORD ChannelMutex::Wait(plat::DWORD milliseconds) {
    if (!h_) return plat::WAIT_FAILED;
    plat::DWORD r = plat::WaitForSingleObject(h_, milliseconds);
    // The owning thread can obtain a mutex repeatedly and must release it once for each time,
    // hence a count and not a flag.
    if (Obtained(r)) ++held_;
    return r;
}

bool ChannelMutex::Take(plat::DWORD milliseconds) { return Obtained(Wait(milliseconds)); }

bool ChannelMutex::Release() {
    if (!h_ || !plat::ReleaseMutex(h_)) return false;
    if (held_ > 0) --held_;
    return true;
}

void ChannelMutex::ReleaseAllHeld() {
    // Ownership belongs to a thread: stop at the first release that is refused.
    while (held_ > 0 && plat::ReleaseMutex(h_)) --held_;
}

// A thread that already owns the mutex obtains it again here; the single Release undoes just the
// sample, the earlier ownership stays, and the answer is false.
bool ChannelMutex::HeldElsewhere() {
    if (!h_) return false;
    plat::DWORD r = Wait(0);
    if (!Obtained(r)) return r == plat::WAIT_TIMEOUT;
    Release();
    return false;
}

int ChannelMutex::OwnerRunning(PresenceRule rule) {
    if (!h_) return rule == PresenceRule::Component ? 1 : 0;
    plat::DWORD r = Wait(0);
    switch (r) {
        case plat::WAIT_TIMEOUT:
            return 1;
        case plat::WAIT_OBJECT_0:
            // Also gives back the hold kept from an abandoned probe. Under the Component rule the
            // first probe gets WAIT_ABANDONED, counts 1 and returns 1; the next on the same thread
            // gets WAIT_OBJECT_0, counts 2, releases both and returns 0.
            ReleaseAllHeld();
            return 0;
        case plat::WAIT_ABANDONED:
            if (rule == PresenceRule::Component) return 1;  // keep it: the next probe reports gone
            ReleaseAllHeld();
            return 0;
        default:
            return rule == PresenceRule::Component ? 1 : 0;
    }
}

void ChannelMutex::Close() {
    if (!h_) return;
    // Closing a handle does not release ownership, so the releases must come while the handle is
    // still valid.
    ReleaseAllHeld();
    plat::CloseHandle(h_);
    h_ = nullptr;
    held_ = 0;
}

// ------------------------------------------------------------ ChannelSemaphore

ChannelSemaphore::~ChannelSemaphore() { Close(); }

int ChannelSemaphore::Create(const char* name, plat::LONG initial, plat::LONG maximum) {
    if (h_) return 1;
    plat::SetLastError(plat::ERROR_SUCCESS);
    plat::Handle h = Checked(plat::CreateSemaphore(ChannelSecurity(name), initial, maximum, name), name);
    if (!h) return 0;
    existed_ = plat::GetLastError() == plat::ERROR_ALREADY_EXISTS;
    h_ = h;
    return 1;
}

int ChannelSemaphore::Open(const char* name) {
    if (h_) return 1;
    h_ = Checked(plat::OpenSemaphore(plat::SEMAPHORE_ALL_ACCESS, plat::FALSE, name, ChannelSecurity(name)), name);
    existed_ = h_ != nullptr;
    return h_ ? 1 : 0;
}

bool ChannelSemaphore::Take(plat::DWORD milliseconds) {
    return h_ && plat::WaitForSingleObject(h_, milliseconds) == plat::WAIT_OBJECT_0;
}

bool ChannelSemaphore::Release() { return h_ && plat::ReleaseSemaphore(h_, 1, nullptr); }

void ChannelSemaphore::Close() {
    if (!h_) return;
    plat::CloseHandle(h_);
    h_ = nullptr;
}

// --------------------------------------------------------------- ChannelMemory

ChannelMemory::~ChannelMemory() { Close(); }

int ChannelMemory::Create(const char* name, std::size_t size) {
    if (view_) return 1;
    plat::SetLastError(plat::ERROR_SUCCESS);
    plat::Handle h = Checked(plat::CreateFileMapping(plat::INVALID_HANDLE_VALUE, ChannelSecurity(name),
                                                     plat::PAGE_READWRITE, 0, static_cast<plat::DWORD>(size), name),
                             name);
    // Read before Map runs, since mapping the view may overwrite the last error. A null handle is
    // passed on and refused there.
    bool existed = h && plat::GetLastError() == plat::ERROR_ALREADY_EXISTS;
    return Map(h, plat::FILE_MAP_WRITE, size, existed, name);
}

int ChannelMemory::Open(const char* name, std::size_t size) {
    if (view_) return 1;
    return Map(Checked(plat::OpenFileMapping(plat::FILE_MAP_ALL_ACCESS, plat::FALSE, name, ChannelSecurity(name)), name),
               plat::FILE_MAP_ALL_ACCESS, size, true, name);
}

// Takes over the handle: it is stored on success and closed when mapping fails. The fields are set
// once the view exists, so a failed attempt leaves the object unset.
int ChannelMemory::Map(plat::Handle h, plat::DWORD access, std::size_t size, bool existed, const char* name) {
    if (!h) return 0;
    void* view = plat::MapViewOfFile(h, access, 0, 0, size);
    if (!view) {
        plat::CloseHandle(h);
        return 0;
    }
    h_ = h;
    view_ = static_cast<char*>(view);
    size_ = size;
    existed_ = existed;
    name_ = name;
    broken_ = false;
    return 1;
}

void ChannelMemory::Close() {
    if (view_) plat::UnmapViewOfFile(view_);
    if (h_) plat::CloseHandle(h_);
    view_ = nullptr;
    h_ = nullptr;
    size_ = 0;
}

bool ChannelMemory::Intact() const {
    if (!view_) return false;
    if (plat::ViewIntact(view_)) return true;
    // A desktop-facing memory whose file a less trusted process cut shorter.
    if (!broken_.exchange(true))
        LogChannel("Intact", std::string("Channel memory ") + (name_ ? name_ : "") + " shrank underneath us; not used.",
                   QPX_LOG_ERROR);
    return false;
}

std::size_t ChannelMemory::TextLength() const {
    if (!Intact() || size_ == 0) return 0;
    // A peer that died while writing may have left no terminator: the last
    // byte never counts as text.
    return strnlen(view_, size_ - 1);
}

std::string ChannelMemory::Text() const {
    std::string text = view_ ? std::string(view_, TextLength()) : std::string();
    // Checked again after the copy: if the memory shrank meanwhile, the copied text may be
    // incomplete and is dropped.
    return Intact() ? text : std::string();
}

void ChannelMemory::Clear() {
    if (Intact()) view_[0] = '\0';
}

ChannelResult ChannelMemory::Replace(std::string_view text) {
    if (!Intact()) return ChannelResult::NotOpen;
    if (text.size() > size_ - 1) return ChannelResult::TooLarge;
    std::memcpy(view_, text.data(), text.size());
    view_[text.size()] = '\0';
    return ChannelResult::Done;
}

ChannelResult ChannelMemory::Append(std::string_view text, std::string_view joint) {
    if (!Intact()) return ChannelResult::NotOpen;
    std::size_t len = TextLength();
    std::string_view j = len ? joint : std::string_view{};
    // The terminator's byte is left out of the free space. With 499,990 bytes stored in a
    // 500,000-byte memory, 9 remain: a two-character joint and a message of 7 fit, a message of 8
    // is refused before anything is written.
    if (j.size() + text.size() > size_ - 1 - len) return ChannelResult::TooLarge;
    // Write past the old terminator first and overwrite it last, so a reader
    // never sees a half-written addition.
    char* at = view_ + len;
    std::size_t total = j.size() + text.size();
    if (total == 0) return ChannelResult::Done;
    at[total] = '\0';
    // Example: "ab" plus the joint "\n|" plus "cd". The terminator is already at index 6; "|" goes
    // to 3 and "cd" to 4 and 5. Until "\n" replaces the old terminator at index 2, a reader still
    // sees "ab".
    if (!j.empty()) {
        std::memcpy(at + 1, j.data() + 1, j.size() - 1);
        std::memcpy(at + j.size(), text.data(), text.size());
        at[0] = j[0];
    } else {
        std::memcpy(at + 1, text.data() + 1, text.size() - 1);
        at[0] = text[0];
    }
    return ChannelResult::Done;
}

// ----------------------------------------------------------------- SlotChannel

int SlotChannel::Create(const SlotNames& names, std::size_t memorySize) {
    if (IsSet()) return 1;
    failed_ = nullptr;
    // The writer count starts at 1 so that the first write passes at once; the reader count starts
    // at 0 so that a read waits for that write.
    if (!writer_.Create(names.writer, 1, 1)) failed_ = names.writer;
    else if (!reader_.Create(names.reader, 0, 1)) failed_ = names.reader;
    else if (!memory_.Create(names.memory, memorySize)) failed_ = names.memory;
    // Parts made before the failure are closed again, while failed_ keeps the name for the caller.
    if (failed_) {
        Close();
        return 0;
    }
    existed_ = writer_.existed() || reader_.existed() || memory_.existed();
    return 1;
}

int SlotChannel::Open(const SlotNames& names, std::size_t memorySize) {
    if (IsSet()) return 1;
    failed_ = nullptr;
    if (!writer_.Open(names.writer)) failed_ = names.writer;
    else if (!reader_.Open(names.reader)) failed_ = names.reader;
    else if (!memory_.Open(names.memory, memorySize)) failed_ = names.memory;
    if (failed_) {
        Close();
        return 0;
    }
    existed_ = true;
    return 1;
}

bool SlotChannel::AcquireWriter(plat::DWORD waitMs) { return writer_.Take(waitMs); }

ChannelResult SlotChannel::Put(std::string_view text, SlotWrite mode) {
    return mode == SlotWrite::Replace ? memory_.Replace(text) : memory_.Append(text);
}

bool SlotChannel::ReleaseReader() { return reader_.Release(); }

ChannelResult SlotChannel::Write(std::string_view text, plat::DWORD waitMs, SlotWrite mode) {
    if (!IsSet()) return ChannelResult::NotOpen;
    // Tested before the wait, so a text that cannot fit does not take the slot. Put still checks
    // the memory's real size and, when appending, the text already there.
    if (text.size() > kChannelMemorySize - 1) {
        LogChannel("Write", "Text too large for the channel, dropped.", QPX_LOG_ERROR);
        return ChannelResult::TooLarge;
    }
    if (!AcquireWriter(waitMs)) return ChannelResult::Busy;
    ChannelResult r = Put(text, mode);
    if (r != ChannelResult::Done) {
        // Give the slot back untouched; the reader has nothing new.
        writer_.Release();
        LogChannel("Write", "Text does not fit beside the unread text, dropped.", QPX_LOG_ERROR);
        return r;
    }
    // The writer semaphore stays taken after a successful write; the reader gives it back once it
    // has emptied the memory.
    ReleaseReader();
    return ChannelResult::Done;
}

bool SlotChannel::TryTakeReader(plat::DWORD waitMs) { return reader_.Take(waitMs); }

std::string SlotChannel::TakeText() {
    std::string text = memory_.Text();
    memory_.Clear();
    return text;
}

bool SlotChannel::ReleaseWriter() { return writer_.Release(); }

bool SlotChannel::Read(std::string& into, plat::DWORD waitMs) {
    if (!IsSet() || !TryTakeReader(waitMs)) return false;
    into += TakeText();
    // Must follow TakeText: released earlier, the slot could receive a new text that the clearing
    // would then wipe out.
    ReleaseWriter();
    return true;
}

void SlotChannel::Close(bool releaseSemaphores) {
    // Has to precede the closes, since a release needs an open handle.
    if (releaseSemaphores) {
        writer_.Release();
        reader_.Release();
    }
    writer_.Close();
    reader_.Close();
    memory_.Close();
}

// --------------------------------------------------------------------- Mailbox

int Mailbox::Create(const MailboxNames& names) {
    if (IsSet()) return 1;
    failed_ = nullptr;
    if (!mutex_.Create(names.mutex, false)) failed_ = names.mutex;
    else if (!memory_.Create(names.memory, kChannelMemorySize)) failed_ = names.memory;
    if (failed_) {
        Close();
        return 0;
    }
    existed_ = mutex_.existed() || memory_.existed();
    return 1;
}

int Mailbox::Open(const MailboxNames& names) {
    if (IsSet()) return 1;
    failed_ = nullptr;
    if (!mutex_.Open(names.mutex)) failed_ = names.mutex;
    else if (!memory_.Open(names.memory, kChannelMemorySize)) failed_ = names.memory;
    if (failed_) {
        Close();
        return 0;
    }
    existed_ = true;
    return 1;
}

ChannelResult Mailbox::Append(std::string_view message, plat::DWORD waitMs) {
    if (!IsSet()) return ChannelResult::NotOpen;
    if (!mutex_.Take(waitMs)) return ChannelResult::Busy;
    ChannelResult r = memory_.Append(message, "\n|");
    mutex_.Release();
    if (r == ChannelResult::TooLarge) LogChannel("Append", "Message does not fit into the mailbox, dropped.", QPX_LOG_ERROR);
    return r;
}

ChannelResult Mailbox::Take(std::string& out, plat::DWORD waitMs) {
    if (!IsSet()) return ChannelResult::NotOpen;
    if (!mutex_.Take(waitMs)) return ChannelResult::Busy;
    // Copy and clear share one hold of the mutex, so a message from Append cannot slip in between
    // and be lost. An empty mailbox also gives Done, with an empty result.
    out = memory_.Text();
    memory_.Clear();
    mutex_.Release();
    return ChannelResult::Done;
}

void Mailbox::Close() {
    mutex_.Close();
    memory_.Close();
}

// ---------------------------------------------------------------------- PidMap

int PidMap::Create(const PidMapNames& names, long ownPid) {
    if (IsSet()) return 1;
    if (!slot_.Create(SlotNames{names.writer, names.reader, names.map}, kPidMapSize)) return 0;
    // Stored before Announce can release the reader semaphore, so on fresh objects an agent
    // waiting in CheckProgram finds the id in place.
    WritePid(ownPid);
    LogChannel("Create", "PID has been stored in shared memory!");
    return 1;
}

int PidMap::Open(const PidMapNames& names) {
    return slot_.Open(SlotNames{names.writer, names.reader, names.map}, kPidMapSize);
}

bool PidMap::Announce() { return slot_.ReleaseReader(); }

// Answers the agent's CheckProgram, which releases the writer semaphore after writing its echo. On
// a time-out the map is not read and the result stays 0. The writer semaphore taken here is not
// given back here; the agent's next check does that.
int PidMap::VerifyAgent(long ownPid, plat::DWORD waitMs) {
    if (!IsSet()) return 0;
    LogChannel("VerifyAgent", "Verifying agent...");
    int result = 0;
    if (slot_.AcquireWriter(waitMs)) {
        long echoed = 0;
        if (ReadPid(&echoed)) {
            LogChannel("VerifyAgent", "PID: " + std::to_string(ownPid) + ", Agent passed in: " + std::to_string(echoed));
            if (echoed == ownPid) {
                LogChannel("VerifyAgent", "Agent verify passed!");
                result = 1;
            } else {
                WritePid(ownPid);
                LogChannel("VerifyAgent", "Agent could not be verified. Interface will be closed.");
            }
        } else if (slot_.memory().TextLength() > 0) {
            WritePid(ownPid);  // no number at all: put ours back for the next attempt
        }
    }
    // Never leave an attaching agent waiting.
    slot_.ReleaseReader();
    return result;
}

PidCheck PidMap::CheckProgram(long expectedPid, plat::DWORD waitMs) {
    if (!IsSet()) return PidCheck::NotOpen;
    if (!slot_.TryTakeReader(waitMs)) {
        // Lets a program that waits in VerifyAgent go on even though this check failed; the
        // release changes nothing when the semaphore is already free.
        slot_.ReleaseWriter();
        return PidCheck::TimedOut;
    }
    long published = 0;
    PidCheck result;
    if (ReadPid(&published) && published == expectedPid) {
        WritePid(expectedPid);
        result = PidCheck::Verified;
    } else {
        // Makes the program's own check fail. If 4312 is expected but the map holds 5000, "0" is
        // written; the program 5000 then reads 0 in VerifyAgent, puts 5000 back for a later
        // attempt and returns 0.
        WritePid(0);
        result = PidCheck::Refused;
    }
    slot_.ReleaseWriter();
    return result;
}

bool PidMap::ReleaseWriter() { return slot_.ReleaseWriter(); }

// Parses the leading decimal number, so text after the digits is ignored: "4312x" gives 4312. Text
// without a leading number or with one too large for a long gives false and leaves *pid unchanged;
// a null pid just tests.
bool PidMap::ReadPid(long* pid) const {
    std::string text = slot_.memory().Text();
    if (text.empty()) return false;
    // strtol sets errno on overflow but does not reset it, so an old ERANGE would reject a good
    // number.
    errno = 0;
    char* end = nullptr;
    long v = std::strtol(text.c_str(), &end, 10);
    if (end == text.c_str() || errno == ERANGE) return false;
    if (pid) *pid = v;
    return true;
}

void PidMap::WritePid(long pid) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%ld", pid);
    slot_.memory().Replace(buf);
}

void PidMap::Close() { slot_.Close(); }

}  // namespace kelvara
