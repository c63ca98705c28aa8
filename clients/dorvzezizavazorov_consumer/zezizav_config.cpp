/*
 * Builds the configuration's paths from one directory and answers whether a path exists. At
 * start-up SetGlobalFilePaths() asks for the current directory, lets MakeZezizavConfig() join it
 * with the file names of Table(), and logs the result. Filling and logging walk the same table, so
 * a path added there gets both. The quarantine folder is the exception: it is derived from the
 * parent directory and logged by hand. No directory or file is created here.
 */
#include "clients/dorvzezizavazorov_consumer/zezizav_config.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "clients/dorvzezizavazorov_consumer/zezizav_log.h"

namespace kelvara::zezizav {

namespace {

constexpr const char* kSrc = "file_paths";

struct PathEntry {
    // Pointer to the member that holds the path, so one loop can set or read it in whichever
    // ZezizavConfig it is given.
    std::string ZezizavConfig::*field;
    const char* name;     // file name inside the installation directory
    const char* logName;  // the path's name, as logged
};

// One table drives the absolute forms and their log lines.
const std::vector<PathEntry>& Table() {
    using C = ZezizavConfig;
    // Built at the first call and shared from then on. A file path field of ZezizavConfig without
    // a row here keeps its relative "./" default and is not logged.
    static const std::vector<PathEntry> table = {
        {&C::eventCachePath, "MSEC.txt", "g_ms_event_cache_path"},
        {&C::buffOverflowPath, "MSBUFF.txt", "g_ms_buff_overflow_path"},
        {&C::whiteListPath, "agent_whitelist.txt", "g_agent_whitelist_path"},
        {&C::whiteListNewPath, "agent_whitelist_new.txt", "g_agent_whitelist_path_new"},
        {&C::altWhiteListPath, "agent_alt_whitelist.orv", "g_agent_alt_whitelist_path"},
        {&C::blackListPath, "agent_blacklist_ms.txt", "g_agent_blacklist_path"},
        {&C::blackListNewPath, "agent_blacklist_ms_new.txt", "g_agent_blacklist_path_new"},
        {&C::threadBuffOverflowPath, "MSTHBUFF.txt", "g_ms_thread_buff_overflow_path"},
        {&C::threadBuffOverflowCpyPath, "MSTHBUFF_CPY.txt", "g_ms_thread_buff_overflow_cpy_path"},
        {&C::mainToChksmThreadBuffOverflowPath, "MSMAINTOCHKSMTHBUFF.txt",
         "g_ms_main_to_chksm_thread_buff_overflow_path"},
        {&C::mainToChksmThreadBuffOverflowCpyPath, "MSMAINTOCHKSMTHBUFF_CPY.txt",
         "g_ms_main_to_chksm_thread_buff_overflow_cpy_path"},
        {&C::chksmThreadBuffOverflowPath, "MSCHKSMTHBUFF.txt", "g_ms_chksm_thread_buff_overflow_path"},
        {&C::chksmThreadBuffOverflowCpyPath, "MSCHKSMTHBUFF_CPY.txt", "g_ms_chksm_thread_buff_overflow_cpy_path"},
        {&C::chksmWaitQueueOverflowPath, "MSCHKSMWAITQUEUE.txt", "g_ms_chksm_wait_queue_overflow_path"},
        {&C::chksmWaitQueueOverflowNewPath, "MSCHKSMWAITQUEUE_new.txt", "g_ms_chksm_wait_queue_overflow_path_new"},
        {&C::sentryToBlockerCachePath, "MSTOMB_CACHE.txt", "g_ms_to_mb_cache_path"},
        {&C::sentryToBlockerCacheCpyPath, "MSTOMB_CACHE_CPY.txt", "g_ms_to_mb_cache_cpy_path"},
        {&C::blockerToSentryCacheCpyPath, "MBTOMS_CACHE_CPY.txt", "g_mb_to_ms_cache_cpy_path"},
        {&C::autoUpdaterConfigPath, "ms_software_updaters.ini", "g_ms_auto_updater_config_path"},
        {&C::configPath, "malware_sentry_config.ini", "g_ms_config_path"},
        {&C::sentryLogPath, "Orvane_Malware_Sentry.log", "g_malware_sentry_log_path"},
        {&C::serviceAgentLogPath, "Orvane_Service_KV_Agent.log", "g_service_agent_log_path"},
        {&C::agentLogPath, "Orvane_KV_Agent.log", "g_agent_log_path"},
        {&C::vedirovEriruvOrudiroLogPath, "Orvane_Vedirov_Eriruv_Orudiro.log", "g_vedirov_eriruv_orudiro_log_path"},
        {&C::ridarezEriridAzudevAvadiLogPath, "Orvane_Ridarez_Eridid_Azudev_Avadi.log",
         "g_ridarez_eridid_azudev_avadi_log_path"},
        {&C::serviceControlFilePath, "ostrelsvc_ctrl", "g_service_control_file_path"},
        {&C::workJournalPath, "MSJOURNAL.txt", "g_ms_work_journal_path"},
        {&C::holdingPlacesPath, "MSHOLDING.txt", "g_ms_holding_places_path"},
    };
    return table;
}

// Empty when the directory cannot be read; the caller takes that as failure.
std::string CurrentDirectory() {
    std::vector<char> buf(4096);
    for (;;) {
        if (getcwd(buf.data(), buf.size())) break;
        // ERANGE means only that the buffer is too small, so it doubles from 4096 to 8192 and so
        // on; another error, such as a removed directory, ends the search.
        if (errno != ERANGE) return {};
        buf.resize(buf.size() * 2);
    }
    return std::string(buf.data());
}

// Parent of a directory given with a final "/"; the parent of "/" is "/".
std::string ParentDirectory(const std::string& dir) {
    std::string d = dir;
    while (d.size() > 1 && d.back() == '/') d.pop_back();
    // With the final slashes gone, "/opt/kv/" has become "/opt/kv" with its last slash at 4, which
    // gives "/opt/". For "/kv" the slash is at 0 and the result is "/", as it is for a name with
    // no slash.
    const auto slash = d.rfind('/');
    if (slash == std::string::npos || slash == 0) return "/";
    return d.substr(0, slash + 1);
}

}  // namespace

ZezizavConfig MakeZezizavConfig(std::string installDir) {
    // Names are appended directly below, so the slash must be there. An empty argument becomes
    // "/".
    if (installDir.empty() || installDir.back() != '/') installDir += '/';
    ZezizavConfig c;
    c.installDir = installDir;
    for (const PathEntry& e : Table()) c.*e.field = installDir + e.name;
    // The parent is taken from the path itself, so no thread ever sees the
    // process change its current directory.
    const std::string parent = ParentDirectory(installDir);
    // For "/opt/kv/" this is "/opt/KVMSB/"; the second form has no final slash.
    c.quarantineDir = parent + "KVMSB/";
    c.quarantineDirCreate = parent + "KVMSB";
    return c;
}

std::optional<ZezizavConfig> SetGlobalFilePaths() {
    const std::string dir = CurrentDirectory();
    if (dir.empty()) {
        MsLog(kSrc, "SetGlobalFilePaths", QPX_LOG_ERROR, "Could not locate current directory.");
        return std::nullopt;
    }
    ZezizavConfig c = MakeZezizavConfig(dir);
    MsLog(kSrc, "SetGlobalFilePaths", QPX_LOG_DEBUG, "localCurrentDirectoryPath = [%s] ", c.installDir.c_str());
    for (const PathEntry& e : Table())
        MsLog(kSrc, "SetGlobalFilePaths", QPX_LOG_DEBUG, "%s = [%s] ", e.logName, (c.*e.field).c_str());
    MsLog(kSrc, "SetGlobalFilePaths", QPX_LOG_DEBUG, "localCurrentDirectoryPath2 = [%s] ",
          ParentDirectory(c.installDir).c_str());
    MsLog(kSrc, "SetGlobalFilePaths", QPX_LOG_DEBUG, "g_agent_quarantine_dir = [%s] ", c.quarantineDir.c_str());
    MsLog(kSrc, "SetGlobalFilePaths", QPX_LOG_DEBUG, "g_agent_quarantine_dir_create = [%s] ",
          c.quarantineDirCreate.c_str());
    return c;
}

}  // namespace kelvara::zezizav

// Any stat() failure counts as absent, a missing search permission included. Links are followed,
// so a dangling one does not exist here, while a directory does.
bool MsFileExists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}
