// The Zezizav Azorov's configuration: its installation directory (the current
// directory) and every file it uses there; the quarantine folder lies in its
// parent directory. Built once at start-up and handed to each stage and
// thread; tests build one from a temporary directory. A default value has the
// relative forms ("./NAME").
#pragma once

#include <optional>
#include <string>

namespace kelvara::zezizav {

struct ZezizavConfig {
    std::string installDir = "./";  // with its final "/"
    std::string eventCachePath = "./MSEC.txt";
    std::string buffOverflowPath = "./MSBUFF.txt";
    std::string whiteListPath = "./agent_whitelist.txt";
    std::string whiteListNewPath = "./agent_whitelist_new.txt";
    std::string altWhiteListPath = "./agent_alt_whitelist.orv";
    std::string blackListPath = "./agent_blacklist_ms.txt";
    std::string blackListNewPath = "./agent_blacklist_ms_new.txt";
    std::string threadBuffOverflowPath = "./MSTHBUFF.txt";
    std::string threadBuffOverflowCpyPath = "./MSTHBUFF_CPY.txt";
    std::string mainToChksmThreadBuffOverflowPath = "./MSMAINTOCHKSMTHBUFF.txt";
    std::string mainToChksmThreadBuffOverflowCpyPath = "./MSMAINTOCHKSMTHBUFF_CPY.txt";
    std::string chksmThreadBuffOverflowPath = "./MSCHKSMTHBUFF.txt";
    std::string chksmThreadBuffOverflowCpyPath = "./MSCHKSMTHBUFF_CPY.txt";
    std::string chksmWaitQueueOverflowPath = "./MSCHKSMWAITQUEUE.txt";
    std::string chksmWaitQueueOverflowNewPath = "./MSCHKSMWAITQUEUE_new.txt";
    std::string sentryToBlockerCachePath = "./MSTOMB_CACHE.txt";
    std::string sentryToBlockerCacheCpyPath = "./MSTOMB_CACHE_CPY.txt";
    std::string blockerToSentryCacheCpyPath = "./MBTOMS_CACHE_CPY.txt";
    std::string autoUpdaterConfigPath = "./ms_software_updaters.ini";
    std::string configPath = "./malware_sentry_config.ini";
    std::string sentryLogPath = "./Orvane_Malware_Sentry.log";
    std::string serviceAgentLogPath = "./Orvane_Service_KV_Agent.log";
    std::string agentLogPath = "./Orvane_KV_Agent.log";
    std::string vedirovEriruvOrudiroLogPath = "./Orvane_Vedirov_Eriruv_Orudiro.log";
    std::string ridarezEriridAzudevAvadiLogPath = "./Orvane_Ridarez_Eridid_Azudev_Avadi.log";
    std::string quarantineDir = "../KVMSB/";
    std::string quarantineDirCreate = "../KVMSB";
    // The service host's control file, beside the program.
    std::string serviceControlFilePath = "./ostrelsvc_ctrl";
    // Work the sentry's stages have taken and not finished (work_journal.h).
    std::string workJournalPath = "./MSJOURNAL.txt";
    // Root's holding folders on the drives, by identity.
    std::string holdingPlacesPath = "./MSHOLDING.txt";

    // "QUARANTINE_DEFAULT" of the settings file as read at start-up
    // (ReadSentrySettings): 1 quarantine, anything else report only; -1 not
    // read (no white list or no settings file then). In the sentry's context
    // it is the live value from then on: it follows the desktop program's
    // switch (main thread).
    int quarantineDefault = -1;
};

// Every path from `installDir` (a final "/" is added when missing).
ZezizavConfig MakeZezizavConfig(std::string installDir);

// The configuration of the current directory, with each path logged; nullopt
// (logged) when the current directory is not available.
std::optional<ZezizavConfig> SetGlobalFilePaths();

}  // namespace kelvara::zezizav

// Plain file tests used across the program (never follow the executable bit).
bool MsFileExists(const std::string& path);
