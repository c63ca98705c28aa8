// The Device Watch's settings and the paths it derives from the installation
// directory (its current directory), built once at start-up and passed down.
#pragma once

#include <optional>
#include <string>

namespace kelvara::devicewatch {

inline constexpr const char* kSrc = "brandelusb_main";
inline constexpr int kMSDWAgentVersion = 6;

struct Config {
    std::string installDir;        // with its final "/"
    std::string cachePath;         // MSDWEC.txt: records while no agent takes them
    std::string whiteListPath;     // agent_whitelist.txt
    std::string blackListPath;     // agent_blacklist_msd.txt
    std::string blackListNewPath;  // agent_blacklist_msd_new.txt
};

// Builds the configuration from the current directory and logs the paths;
// nullopt when the current directory cannot be had.
std::optional<Config> SetGlobalFilePaths();

// The product log under the Device Watch's source tag.
void Log(const char* function, const std::string& text, int level = 0);

}  // namespace kelvara::devicewatch
