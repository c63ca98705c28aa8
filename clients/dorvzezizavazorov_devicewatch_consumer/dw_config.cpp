/*
 * Derives the file paths from the current directory and writes the log lines under one source tag.
 * SetGlobalFilePaths returns the finished Config by value and keeps no global state, so callers
 * have to pass it on.
 */
#include "clients/dorvzezizavazorov_devicewatch_consumer/dw_config.h"

#include <utility>

#include "support/ItQPX_Logging.h"
#include "support/folder_path.h"

namespace kelvara::devicewatch {

void Log(const char* function, const std::string& text, int level) {
    ItUpdateQPXLog(kSrc, function, text.c_str(), level);
}

std::optional<Config> SetGlobalFilePaths() {
    std::optional<std::string> folder = CurrentFolder();
    if (!folder) return std::nullopt;
    Config c;
    c.installDir = std::move(*folder);
    // The names are appended without a separator, so the folder must already end in "/"; otherwise
    // the files would land beside it.
    c.cachePath = c.installDir + "MSDWEC.txt";
    c.whiteListPath = c.installDir + "agent_whitelist.txt";
    c.blackListPath = c.installDir + "agent_blacklist_msd.txt";
    c.blackListNewPath = c.installDir + "agent_blacklist_msd_new.txt";
    Log("SetGlobalFilePaths", "g_msdw_event_cache_path = [" + c.cachePath + "]");
    Log("SetGlobalFilePaths", "g_agent_whitelist_path = [" + c.whiteListPath + "]");
    Log("SetGlobalFilePaths", "g_agent_blacklist_path = [" + c.blackListPath + "]");
    Log("SetGlobalFilePaths", "g_agent_blacklist_path_new = [" + c.blackListNewPath + "]");
    return c;
}

}  // namespace kelvara::devicewatch
