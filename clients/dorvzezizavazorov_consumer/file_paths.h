// Every file the Zezizav Azorov uses, relative ("./NAME") until
// SetGlobalFilePaths makes them absolute from the installation directory (the
// current directory). The quarantine folder lies in its parent directory.
#pragma once

#include <string>

extern std::string g_ms_event_cache_path;                             // MSEC.txt
extern std::string g_ms_buff_overflow_path;                           // MSBUFF.txt
extern std::string g_agent_whitelist_path;                            // agent_whitelist.txt
extern std::string g_agent_whitelist_path_new;                        // agent_whitelist_new.txt
extern std::string g_agent_alt_whitelist_path;                        // agent_alt_whitelist.orv
extern std::string g_agent_blacklist_path;                            // agent_blacklist_ms.txt
extern std::string g_agent_blacklist_path_new;                        // agent_blacklist_ms_new.txt
extern std::string g_ms_thread_buff_overflow_path;                    // MSTHBUFF.txt
extern std::string g_ms_thread_buff_overflow_cpy_path;                // MSTHBUFF_CPY.txt
extern std::string g_ms_main_to_chksm_thread_buff_overflow_path;      // MSMAINTOCHKSMTHBUFF.txt
extern std::string g_ms_main_to_chksm_thread_buff_overflow_cpy_path;  // MSMAINTOCHKSMTHBUFF_CPY.txt
extern std::string g_ms_chksm_thread_buff_overflow_path;              // MSCHKSMTHBUFF.txt
extern std::string g_ms_chksm_thread_buff_overflow_cpy_path;          // MSCHKSMTHBUFF_CPY.txt
extern std::string g_ms_chksm_wait_queue_overflow_path;               // MSCHKSMWAITQUEUE.txt
extern std::string g_ms_chksm_wait_queue_overflow_path_new;           // MSCHKSMWAITQUEUE_new.txt
extern std::string g_ms_to_mb_cache_path;                             // MSTOMB_CACHE.txt
extern std::string g_ms_to_mb_cache_cpy_path;                         // MSTOMB_CACHE_CPY.txt
extern std::string g_mb_to_ms_cache_cpy_path;                         // MBTOMS_CACHE_CPY.txt
extern std::string g_ms_auto_updater_config_path;                     // ms_software_updaters.ini
extern std::string g_ms_config_path;                                  // malware_sentry_config.ini
extern std::string g_malware_sentry_log_path;                         // Orvane_Malware_Sentry.log
extern std::string g_service_agent_log_path;                          // Orvane_Service_KV_Agent.log
extern std::string g_agent_log_path;                                  // Orvane_KV_Agent.log
extern std::string g_vedirov_eriruv_orudiro_log_path;                 // Orvane_Vedirov_Eriruv_Orudiro.log
extern std::string g_ridarez_eridid_azudev_avadi_log_path;            // Orvane_Ridarez_Eridid_Azudev_Avadi.log
extern std::string g_agent_quarantine_dir;                            // <parent>/KVMSB/
extern std::string g_agent_quarantine_dir_create;                     // <parent>/KVMSB
// The service host's control file, beside the program.
extern std::string g_service_control_file_path;                       // ostrelsvc_ctrl
// Work the sentry's stages have taken and not finished (work_journal.h).
extern std::string g_ms_work_journal_path;                            // MSJOURNAL.txt
// The installation directory itself, with a final "/".
extern std::string g_ms_install_dir;

// Builds every path from the current directory; 1 on success, 0 when the
// current directory cannot be had (the relative forms then stay).
int SetGlobalFilePaths();

// Plain file tests used across the program (never follow the executable bit).
bool MsFileExists(const std::string& path);
