// Overflow cache files between a slot channel's writer and its reader. The
// writer appends records as lines (fields each followed by "|", CR LF) to its
// cache file and moves the file into its "_CPY" twin under the cache's mutex;
// the reader reads the copy a few lines per turn from a saved offset and
// removes it at its end.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "channels/local_channels.h"
#include "clients/dorvzezizavazorov_consumer/zezizav_config.h"
#include "lists/list_files.h"

// The report cache files "./MSEC.txt" (while no agent is linked) and
// "./MSBUFF.txt" (while the agent is busy) open for reading and writing.
int CacheFileExists(const kelvara::zezizav::ZezizavConfig& cfg);
int MainBuffCacheFileExists(const kelvara::zezizav::ZezizavConfig& cfg);

// Records each ended by "END_MSG" -> one line per record: its non-empty
// fields each followed by "|" (no line end). A record not closed by
// "END_MSG" is not taken.
std::vector<std::string> RecordsToCacheLines(std::string_view buffer);

// Moves `file` into `copy`: appends its lines and removes it when the copy
// exists, else renames it. The caller holds the cache's mutex. True when
// `file` is gone afterwards (or was never there).
bool MoveCacheIntoCopy(const std::string& file, const std::string& copy);

// Cache files are read a few lines per turn from a saved offset.
using kelvara::lists::ReadCacheLines;

// Holds a cache's mutex for a scope (waited for without limit).
class CacheLock {
public:
    explicit CacheLock(kelvara::ChannelMutex& m) : m_(m), held_(m.Take(plat::INFINITE)) {}
    ~CacheLock() {
        if (held_) m_.Release();
    }
    CacheLock(const CacheLock&) = delete;
    CacheLock& operator=(const CacheLock&) = delete;

private:
    kelvara::ChannelMutex& m_;
    bool held_;
};
