/*
 * Holds the program's path strings as process-wide globals and turns them from relative into
 * absolute forms in one pass. SetGlobalFilePaths reads the current directory once, joins it with
 * each file name in the table, and derives the quarantine folder from the parent by text work
 * alone. The globals are plain strings without a lock, so that call has to finish before other
 * threads read them. It must also run while the current directory is still the installation
 * directory.
 */
#include "file_paths.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "zezizav_log.h"

namespace {

constexpr const char* kSrc = "file_paths";

// Each row only points at a global string and owns nothing. The globals live as long as the
// program, so the pointers stay valid.
struct PathEntry {
    std::string* field;
    const char* name;      // file name inside the installation directory
    const char* logName;   // global's name, as logged
};

// One table drives both the relative defaults and the absolute forms.
const std::vector<PathEntry>& Table() {
    // Built on the first call and kept. A new path needs a row here besides its definition below
    // and its extern line in the header. The name must match the one in the relative default, or
    // the two forms would mean different files.
    static const std::vector<PathEntry> table = {
        {&g_ms_event_cache_path, "MSEC.txt", "g_ms_event_cache_path"},
        {&g_ms_buff_overflow_path, "MSBUFF.txt", "g_ms_buff_overflow_path"},
        {&g_agent_whitelist_path, "agent_whitelist.txt", "g_agent_whitelist_path"},
        {&g_agent_whitelist_path_new, "agent_whitelist_new.txt", "g_agent_whitelist_path_new"},
        {&g_agent_alt_whitelist_path, "agent_alt_whitelist.orv", "g_agent_alt_whitelist_path"},
        {&g_agent_blacklist_path, "agent_blacklist_ms.txt", "g_agent_blacklist_path"},
        {&g_agent_blacklist_path_new, "agent_blacklist_ms_new.txt", "g_agent_blacklist_path_new"},
        {&g_ms_thread_buff_overflow_path, "MSTHBUFF.txt", "g_ms_thread_buff_overflow_path"},
        {&g_ms_thread_buff_overflow_cpy_path, "MSTHBUFF_CPY.txt", "g_ms_thread_buff_overflow_cpy_path"},
        {&g_ms_main_to_chksm_thread_buff_overflow_path, "MSMAINTOCHKSMTHBUFF.txt",
         "g_ms_main_to_chksm_thread_buff_overflow_path"},
        {&g_ms_main_to_chksm_thread_buff_overflow_cpy_path, "MSMAINTOCHKSMTHBUFF_CPY.txt",
         "g_ms_main_to_chksm_thread_buff_overflow_cpy_path"},
        {&g_ms_chksm_thread_buff_overflow_path, "MSCHKSMTHBUFF.txt", "g_ms_chksm_thread_buff_overflow_path"},
        {&g_ms_chksm_thread_buff_overflow_cpy_path, "MSCHKSMTHBUFF_CPY.txt",
         "g_ms_chksm_thread_buff_overflow_cpy_path"},
        {&g_ms_chksm_wait_queue_overflow_path, "MSCHKSMWAITQUEUE.txt", "g_ms_chksm_wait_queue_overflow_path"},
        {&g_ms_chksm_wait_queue_overflow_path_new, "MSCHKSMWAITQUEUE_new.txt",
         "g_ms_chksm_wait_queue_overflow_path_new"},
        {&g_ms_to_mb_cache_path, "MSTOMB_CACHE.txt", "g_ms_to_mb_cache_path"},
        {&g_ms_to_mb_cache_cpy_path, "MSTOMB_CACHE_CPY.txt", "g_ms_to_mb_cache_cpy_path"},
        {&g_mb_to_ms_cache_cpy_path, "MBTOMS_CACHE_CPY.txt", "g_mb_to_ms_cache_cpy_path"},
        {&g_ms_auto_updater_config_path, "ms_software_updaters.ini", "g_ms_auto_updater_config_path"},
        {&g_ms_config_path, "malware_sentry_config.ini", "g_ms_config_path"},
        {&g_malware_sentry_log_path, "Orvane_Malware_Sentry.log", "g_malware_sentry_log_path"},
        {&g_service_agent_log_path, "Orvane_Service_KV_Agent.log", "g_service_agent_log_path"},
        {&g_agent_log_path, "Orvane_KV_Agent.log", "g_agent_log_path"},
        {&g_vedirov_eriruv_orudiro_log_path, "Orvane_Vedirov_Eriruv_Orudiro.log",
         "g_vedirov_eriruv_orudiro_log_path"},
        {&g_ridarez_eridid_azudev_avadi_log_path, "Orvane_Ridarez_Eridid_Azudev_Avadi.log",
         "g_ridarez_eridid_azudev_avadi_log_path"},
        {&g_service_control_file_path, "ostrelsvc_ctrl", "g_service_control_file_path"},
        {&g_ms_work_journal_path, "MSJOURNAL.txt", "g_ms_work_journal_path"},
    };
    return table;
}

std::string CurrentDirectory() {
    // The buffer starts at 4096 bytes and doubles to 8192 and so on while getcwd reports ERANGE,
    // meaning too small. Any other error ends the loop with an empty string, which a successful
    // call can't return because its result ends in "/".
    std::vector<char> buf(4096);
    for (;;) {
        if (getcwd(buf.data(), buf.size())) break;
        if (errno != ERANGE) return {};
        buf.resize(buf.size() * 2);
    }
    std::string dir(buf.data());
    // The empty test guards back(), which is undefined on an empty string. "/opt/app" becomes
    // "/opt/app/", while "/" stays as it is.
    if (dir.empty() || dir.back() != '/') dir += '/';
    return dir;
}

// Parent of a directory given with a final "/"; the parent of "/" is "/".
std::string ParentDirectory(const std::string& dir) {
    // "/opt/app/" is cut to "/opt/app", its last slash is at index 4, and the first five
    // characters give "/opt/". "/opt/" is cut to "/opt" with the slash at index 0, so the answer
    // is "/".
    std::string d = dir;
    while (d.size() > 1 && d.back() == '/') d.pop_back();
    const auto slash = d.rfind('/');
    if (slash == std::string::npos || slash == 0) return "/";
    return d.substr(0, slash + 1);
}

}  // namespace

// A relative form is resolved at each use, so until the absolute forms are set, a change of
// current directory also changes which files these strings mean.
std::string g_ms_event_cache_path = "./MSEC.txt";
std::string g_ms_buff_overflow_path = "./MSBUFF.txt";
std::string g_agent_whitelist_path = "./agent_whitelist.txt";
std::string g_agent_whitelist_path_new = "./agent_whitelist_new.txt";
std::string g_agent_alt_whitelist_path = "./agent_alt_whitelist.orv";
std::string g_agent_blacklist_path = "./agent_blacklist_ms.txt";
std::string g_agent_blacklist_path_new = "./agent_blacklist_ms_new.txt";
std::string g_ms_thread_buff_overflow_path = "./MSTHBUFF.txt";
std::string g_ms_thread_buff_overflow_cpy_path = "./MSTHBUFF_CPY.txt";
std::string g_ms_main_to_chksm_thread_buff_overflow_path = "./MSMAINTOCHKSMTHBUFF.txt";
std::string g_ms_main_to_chksm_thread_buff_overflow_cpy_path = "./MSMAINTOCHKSMTHBUFF_CPY.txt";
std::string g_ms_chksm_thread_buff_overflow_path = "./MSCHKSMTHBUFF.txt";
std::string g_ms_chksm_thread_buff_overflow_cpy_path = "./MSCHKSMTHBUFF_CPY.txt";
std::string g_ms_chksm_wait_queue_overflow_path = "./MSCHKSMWAITQUEUE.txt";
std::string g_ms_chksm_wait_queue_overflow_path_new = "./MSCHKSMWAITQUEUE_new.txt";
std::string g_ms_to_mb_cache_path = "./MSTOMB_CACHE.txt";
std::string g_ms_to_mb_cache_cpy_path = "./MSTOMB_CACHE_CPY.txt";
std::string g_mb_to_ms_cache_cpy_path = "./MBTOMS_CACHE_CPY.txt";
std::string g_ms_auto_updater_config_path = "./ms_software_updaters.ini";
std::string g_ms_config_path = "./malware_sentry_config.ini";
std::string g_malware_sentry_log_path = "./Orvane_Malware_Sentry.log";
std::string g_service_agent_log_path = "./Orvane_Service_KV_Agent.log";
std::string g_agent_log_path = "./Orvane_KV_Agent.log";
std::string g_vedirov_eriruv_orudiro_log_path = "./Orvane_Vedirov_Eriruv_Orudiro.log";
std::string g_ridarez_eridid_azudev_avadi_log_path = "./Orvane_Ridarez_Eridid_Azudev_Avadi.log";
// The two quarantine strings name one folder and differ only in the final "/": a file name can be
// appended directly to the first. They have no table row because they hang off the parent
// directory.
std::string g_agent_quarantine_dir = "../KVMSB/";
std::string g_agent_quarantine_dir_create = "../KVMSB";
std::string g_service_control_file_path = "./ostrelsvc_ctrl";
std::string g_ms_install_dir = "./";
std::string g_ms_work_journal_path = "./MSJOURNAL.txt";

int SetGlobalFilePaths() {
    // Fetched before any global is written, so the failure return below leaves the whole set
    // unchanged and never half relative, half absolute.
    const std::string dir = CurrentDirectory();
    if (dir.empty()) {
        MsLog(kSrc, "SetGlobalFilePaths", QPX_LOG_ERROR, "Could not locate current directory.");
        return 0;
    }
    MsLog(kSrc, "SetGlobalFilePaths", QPX_LOG_DEBUG, "localCurrentDirectoryPath = [%s] ", dir.c_str());
    g_ms_install_dir = dir;
    // Each value is built from the directory and the bare name, not from the old value, so a
    // second call doesn't stack prefixes. No separator is added because dir ends in "/":
    // "/opt/app/" gives "/opt/app/MSEC.txt".
    for (const PathEntry& e : Table()) {
        *e.field = dir + e.name;
        MsLog(kSrc, "SetGlobalFilePaths", QPX_LOG_DEBUG, "%s = [%s] ", e.logName, e.field->c_str());
    }
    // The parent is taken from the path itself, so no thread ever sees the
    // process change its current directory.
    const std::string parent = ParentDirectory(dir);
    MsLog(kSrc, "SetGlobalFilePaths", QPX_LOG_DEBUG, "localCurrentDirectoryPath2 = [%s] ", parent.c_str());
    // From "/opt/app/" this gives "/opt/KVMSB/". An installation in "/" is its own parent, so the
    // folder is then "/KVMSB/".
    g_agent_quarantine_dir = parent + "KVMSB/";
    g_agent_quarantine_dir_create = parent + "KVMSB";
    MsLog(kSrc, "SetGlobalFilePaths", QPX_LOG_DEBUG, "g_agent_quarantine_dir = [%s] ", g_agent_quarantine_dir.c_str());
    MsLog(kSrc, "SetGlobalFilePaths", QPX_LOG_DEBUG, "g_agent_quarantine_dir_create = [%s] ",
          g_agent_quarantine_dir_create.c_str());
    return 1;
}

bool MsFileExists(const std::string& path) {
    struct stat st{};
    // stat follows symbolic links, so a dangling link counts as missing and a directory counts as
    // present. Any other error, such as a parent folder that may not be searched, also gives
    // false.
    return ::stat(path.c_str(), &st) == 0;
}
