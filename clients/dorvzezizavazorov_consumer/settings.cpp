#include "clients/dorvzezizavazorov_consumer/settings.h"

#include "clients/dorvzezizavazorov_consumer/zezizav_config.h"

namespace {
// Until a configuration is given: the file in the current directory.
const std::string kCurrentDirectorySettings = kelvara::zezizav::ZezizavConfig{}.configPath;
}  // namespace

int g_ZezizavAzorovQuarantineDefault = -1;

IniSettings g_ms_ini(IniProfile{
    "settings",
    &kCurrentDirectorySettings,
    "QUARANTINE_DEFAULT",
    &g_ZezizavAzorovQuarantineDefault,
    "Zezizav Azorov .ini file found!",
    "Zezizav Azorov .ini file does not exist.",
    "Zezizav Azorov .ini file created!",
    "Zezizav Azorov .ini file could not be created!",
    "Quarantine default set to 1 - all new executables not on white list will be quarantined.",
    "Zezizav Azorov ini file opened! Quarantine default set to: ",
});

int IniFileExists() { return g_ms_ini.Exists(); }
int CreateIniFile() { return g_ms_ini.Create(); }
void OpenIniFile() { g_ms_ini.Open(); }
int UpdateIniFile(const char* key, const char* value) {
    return g_ms_ini.Update(key ? key : "", value ? value : "");
}
void CloseIniFile() { g_ms_ini.Close(); }
void UseSettingsFile(const kelvara::zezizav::ZezizavConfig& cfg) { g_ms_ini.UseFile(&cfg.configPath); }
