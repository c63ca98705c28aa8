// The quarantine folder as the desktop program sees it: the quarantined
// files with their headers, the edit copy of the temporary list that
// authorizes the files to restore, the restore of one file (by the program
// itself when it may write both folders, else by the sentry through its
// checked command) and the delete.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "gui/core/gui_config.h"
#include "gui/core/sort_item.h"

namespace kelvara {
class ChannelMutex;
}

namespace kelvara::gui {

class KelvaraComm;
class PopupQueue;

struct QuarantineItem {
    std::string formerPath;  // decoded
    std::string checksum;
    std::string sizeText;    // body size in decimal
    std::string name;        // "KVMSB_<n>"
    std::string quarantinePath;
    SortItem sort;           // former path, checksum, size, quarantine time, milliseconds
};

// Reads the quarantine folder under its lock (at most 3,000 ms); nullopt
// when the lock was not obtained. Files that cannot be opened or have no
// usable header are left out; a folder that cannot be read lists nothing.
std::optional<std::vector<QuarantineItem>> ListQuarantine(const std::string& quarantineDir, ChannelMutex& lock);
// The number of "KVMSB_" entries, under the lock; nullopt when it is busy.
std::optional<long> CountQuarantine(const std::string& quarantineDir, ChannelMutex& lock);

// The temporary list byte for byte (when it exists) and one list line per
// item with the one time stamp, written whole or not at all.
bool WriteRestoreEditCopy(const GuiConfig& config, const std::vector<QuarantineItem>& items,
                          const std::string& timeStamp);

enum class RestoreOutcome { Restored, AlreadyExists, Failed };
RestoreOutcome RestoreQuarantineItem(KelvaraComm& comm, const QuarantineItem& item);

// Restores the items one after the other, queues a pop-up for each failure
// and "Restore completed." at the end. progress(done, total) runs after
// each item.
void RestoreItems(KelvaraComm& comm, const std::vector<QuarantineItem>& items,
                  const std::function<void(std::size_t, std::size_t)>& progress);

// Deletes one quarantine file; false when it could not be removed.
bool DeleteQuarantineItem(const QuarantineItem& item);

}  // namespace kelvara::gui
