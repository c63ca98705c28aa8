// The byte-level file steps of the agent's list exchanges. The agent never
// parses list lines: it creates, appends, copies, digests and renames list
// files as bytes. A list is put in force by one rename of a complete file
// that was flushed to disk first, so a crash at any moment leaves the old or
// the new list whole under the live name.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <string>

#include "platform/unique_fd.h"

namespace kelvara::agent {

// Creates the file empty (an existing one is emptied); false on failure.
bool CreateEmptyFile(const std::string& path);
// Appends the bytes in one write; false when the file cannot be opened or
// the write is short.
bool AppendToFile(const std::string& path, const void* data, std::size_t length);
// Copies every byte of from into to (emptied first, or appended to) in
// blocks of 32,767 bytes. The error text names the side that failed.
enum class CopyResult { Done, CannotRead, CannotWrite, ShortWrite };
CopyResult CopyFileBytes(const std::string& from, const std::string& to, bool append);
bool FileExists(const std::string& path);
// Flushes the file's bytes to disk.
bool SyncFile(const std::string& path);
// Puts staging in place of live by one rename after flushing staging, then
// flushes the directory so the new name survives a crash. 0 on success, else
// the errno of the failed step; staging is left alone on failure.
int InstallByRename(const std::string& staging, const std::string& live);

// A list file flushed to disk and hashed before it is put in force. Its
// descriptor stays open, so the file put in force can be told to be this
// very file, unchanged, and its checksum taken without reading it again.
struct HashedFile {
    plat::UniqueFd fd;
    struct stat st {};        // as it was hashed
    std::string checksum;     // the checksum text; forty "0" when it could not be read
};
HashedFile FlushAndHash(const std::string& path);
// The checksum text of what `path` names now: `hashed`'s when it is that
// file (same device and inode) with the same size and last write; else the
// file is read again.
std::string ChecksumNow(const HashedFile& hashed, const std::string& path);

}  // namespace kelvara::agent
