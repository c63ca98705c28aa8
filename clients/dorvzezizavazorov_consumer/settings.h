// The Zezizav Azorov's settings file (settings/ini_settings.h holds the reader).
#pragma once

#include "settings/ini_settings.h"
#include "clients/dorvzezizavazorov_consumer/zezizav_config.h"

// The Zezizav Azorov's settings: "malware_sentry_config.ini", key
// "QUARANTINE_DEFAULT". -1 until the file is read; 1 means quarantine new
// executables that are not authorized, anything else report only.
extern int g_ZezizavAzorovQuarantineDefault;
extern IniSettings g_ms_ini;

int IniFileExists();
int CreateIniFile();
void OpenIniFile();
int UpdateIniFile(const char* key, const char* value);
void CloseIniFile();
// The configuration's settings file from now on; `cfg` outlives the program's use.
void UseSettingsFile(const kelvara::zezizav::ZezizavConfig& cfg);
