// The Zezizav Azorov's settings file (ini_settings.h holds the reader).
#pragma once

#include "ini_settings.h"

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
