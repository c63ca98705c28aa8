#include "clients/dorvzezizavazorov_devicewatch_consumer/dw_config.h"

#include <unistd.h>

#include <climits>

#include "support/ItQPX_Logging.h"

namespace kelvara::devicewatch {

void Log(const char* function, const std::string& text, int level) {
    ItUpdateQPXLog(kSrc, function, text.c_str(), level);
}

std::optional<Config> SetGlobalFilePaths() {
    char buf[PATH_MAX];
    if (!::getcwd(buf, sizeof buf)) return std::nullopt;
    Config c;
    c.installDir = buf;
    if (c.installDir.back() != '/') c.installDir += '/';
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
