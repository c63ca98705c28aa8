// Directory watch of one drive root, delivering ReadDirectoryChangesW-like
// batches of (action, file name) records for the whole tree below the root.
//
// File names are relative to the watched root, with "/" separators and no
// leading "/": the caller forms the full path as root + name ("/home/" +
// "u/a.out"). Only files are reported, not directories (the Windows
// file-name filter): a file created, hard-linked or moved in is ADDED; a
// close after writing is MODIFIED; a rename inside the tree is RENAMED_OLD_NAME
// followed by RENAMED_NEW_NAME; an unlink or move out is REMOVED. The files
// inside a directory that appears (created, moved in or renamed within the
// tree) are reported ADDED, so nothing written into a brand-new or
// just-renamed folder is missed: the folder is walked a piece at a time (at
// most kWalkPiece entries a read), after the other records of each read, so
// a big folder never holds those up.
// A record repeated back to back for the same file is sent once.
// The watch never crosses into another mount.
//
// Back-ends: fanotify (whole filesystem, FAN_MARK_FILESYSTEM with
// FAN_REPORT_DFID_NAME, events filtered to the root; needs root privileges and
// a kernel/filesystem that reports file handles) and recursive inotify.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/win_types.h"

namespace plat {

constexpr DWORD FILE_ACTION_ADDED = 1;
constexpr DWORD FILE_ACTION_REMOVED = 2;
constexpr DWORD FILE_ACTION_MODIFIED = 3;
constexpr DWORD FILE_ACTION_RENAMED_OLD_NAME = 4;
constexpr DWORD FILE_ACTION_RENAMED_NEW_NAME = 5;

struct FileNotifyInformation {
    DWORD Action = 0;
    std::string FileName;  // relative to the watched root
    bool operator==(const FileNotifyInformation&) const = default;
};

enum class WatchBackend {
    Auto,      // fanotify when the root is a mount point of a whole filesystem and fanotify works, else inotify
    Fanotify,  // fanotify only (fails where it cannot be used); any folder of the filesystem may be the root
    Inotify,
};

enum class WatchStatus {
    Changes,   // batch holds at least one record
    Overflow,  // the kernel dropped events: batch is empty, the caller should treat everything as changed
    Timeout,   // nothing happened within the time-out
    Stopped,   // Stop() was called
    Failed,    // the root is gone (deleted, unmounted) or the read failed; the watch is unusable
};

class DirectoryWatch {
public:
    // Opens a watch on root (an absolute path of a directory; a trailing "/"
    // is optional). On failure returns null and, when error is given, an
    // errno value (EINVAL for a relative path).
    static std::unique_ptr<DirectoryWatch> Open(const std::string& root,
                                                 WatchBackend backend = WatchBackend::Auto,
                                                 int* error = nullptr);
    virtual ~DirectoryWatch();
    DirectoryWatch(const DirectoryWatch&) = delete;
    DirectoryWatch& operator=(const DirectoryWatch&) = delete;

    // Entries (files and folders) of the walks of folders that appeared taken on in one read.
    static constexpr size_t kWalkPiece = 1000;

    // Waits up to timeoutMs (INFINITE for no limit) for changes and returns
    // every change available, replacing batch's contents, with one piece of
    // the files of folders that appeared at its end; while such a walk is
    // under way it does not wait. One thread reads.
    WatchStatus ReadDirectoryChanges(std::vector<FileNotifyInformation>& batch, DWORD timeoutMs);
    // The same with the walked files apart, in `walked`: a piece only when
    // takeWalk is true, so the caller takes a big folder at its own pace; a
    // read with takeWalk false waits for changes as when no walk is on.
    WatchStatus ReadDirectoryChanges(std::vector<FileNotifyInformation>& batch,
                                     std::vector<FileNotifyInformation>& walked, DWORD timeoutMs, bool takeWalk);
    // A folder that appeared is still being walked.
    bool walking() const { return Walking(); }
    // The folders (relative to the root) whose walks began since the last
    // call, so the owner can note them until their files are taken on.
    std::vector<std::string> TakeBegunWalks() { return BegunWalks(); }
    // Walks folder rel (relative to the root) as one that appeared: a walk a
    // stopped run left unfinished. The reading thread only.
    void WalkAgain(const std::string& rel) { AddWalk(rel); }

    // Any thread: wakes a blocked read; every read from then on returns Stopped.
    void Stop();
    // Any thread: the read in progress, or else the next one, returns Timeout
    // at once (changes that are there already are still returned).
    void Wake();

    WatchBackend backend() const { return backend_; }
    // The root, symlinks resolved, with a trailing "/".
    const std::string& root() const { return root_; }
    // Directories that could not be watched (inotify watch limit, no access),
    // counted over the watch's life.
    size_t unwatchedDirectories() const;
    struct UnwatchedDirectory {
        std::string path;  // absolute
        int error;         // errno: ENOSPC at the watch limit, EACCES ...
    };
    // The directories that could not be watched since the last call (the
    // owner logs them); at most a bounded number are kept between calls.
    std::vector<UnwatchedDirectory> TakeUnwatched();

    // After lost records: ADDED records for the files below the root whose
    // change time is at or after sinceNs (wall clock, ns), in whatever folder.
    void FilesChangedSince(std::int64_t sinceNs, std::vector<FileNotifyInformation>& out) const;

protected:
    DirectoryWatch(std::string root, WatchBackend backend);
    // Back-end step: read what the kernel has queued (the fd is readable or
    // was just polled) and append records. Returns Changes (possibly with
    // nothing appended when every event was filtered out), Overflow or Failed.
    virtual WatchStatus Drain(std::vector<FileNotifyInformation>& out) = 0;
    virtual int EventFd() const = 0;
    // Back-end step: goes on with the walks of folders that appeared for at
    // most `budget` entries, appending the files found.
    virtual void WalkPiece(std::vector<FileNotifyInformation>& out, size_t budget) = 0;
    virtual bool Walking() const = 0;
    virtual std::vector<std::string> BegunWalks() = 0;
    virtual void AddWalk(const std::string& rel) = 0;
    // False (errno set) when the wake-up descriptors could not be made.
    bool Init();

    // A back-end could not watch rel.
    void NoteUnwatched(const std::string& rel, int error);

    std::string root_;
    WatchBackend backend_;

private:
    int stopFd_ = -1;
    int wakeFd_ = -1;
    int initError_ = 0;
    mutable std::mutex unwatchedLock_;
    size_t unwatched_ = 0;
    std::vector<UnwatchedDirectory> newlyUnwatched_;
};

}  // namespace plat
