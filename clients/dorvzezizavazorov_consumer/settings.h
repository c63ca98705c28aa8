// The Zezizav Azorov's settings file "malware_sentry_config.ini" (the reader
// is settings/ini_settings.h). What it holds at start-up is read into the
// configuration (ReadSentrySettings); the desktop program's switch is stored
// back through StoreQuarantineDefault.
#pragma once

#include <cstdint>
#include <optional>

#include "clients/dorvzezizavazorov_consumer/zezizav_config.h"
#include "settings/ini_settings.h"

// The sentry's profile of the settings file at `path`: key
// "QUARANTINE_DEFAULT", read into `*value` (both must outlive its use).
IniProfile SentrySettingsProfile(const std::string* path, int* value);

// Reads "QUARANTINE_DEFAULT" into cfg.quarantineDefault when the white list
// and the settings file exist (a file without the key reads as 1); left at
// -1 otherwise.
void ReadSentrySettings(kelvara::zezizav::ZezizavConfig& cfg);

// Stores "QUARANTINE_DEFAULT" (1 or 0), creating the file when missing; true
// when the file on disk holds it afterwards.
bool StoreQuarantineDefault(const kelvara::zezizav::ZezizavConfig& cfg, int value);

// "QUARANTINE_RESERVE_MB" in bytes: free space (MiB) a quarantine never
// takes. Looked up at each quarantine, so a running sentry takes a new
// reserve; nullopt when unset, negative, not a whole count or too large.
std::optional<std::uint64_t> QuarantineReserveBytes(const kelvara::zezizav::ZezizavConfig& cfg);
