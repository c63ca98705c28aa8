/*
 * Binds the ini reader to the sentry's key and messages, and turns the file's values into a
 * start-up flag, a stored switch and a byte count.
 */
#include "clients/dorvzezizavazorov_consumer/settings.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>

IniProfile SentrySettingsProfile(const std::string* path, int* value) {
    return IniProfile{
        "settings",
        path,
        "QUARANTINE_DEFAULT",
        value,
        "Zezizav Azorov .ini file found!",
        "Zezizav Azorov .ini file does not exist.",
        "Zezizav Azorov .ini file created!",
        "Zezizav Azorov .ini file could not be created!",
        "Quarantine default set to 1 - all new executables not on white list will be quarantined.",
        "Zezizav Azorov ini file opened! Quarantine default set to: ",
    };
}

void ReadSentrySettings(kelvara::zezizav::ZezizavConfig& cfg) {
    int value = -1;
    // The profile carries pointers to value and configPath, so both must live until Open returns;
    // value keeps its -1 when Open is skipped.
    IniSettings ini(SentrySettingsProfile(&cfg.configPath, &value));
    if (MsFileExists(cfg.whiteListPath) && ini.Exists()) ini.Open();
    cfg.quarantineDefault = value;
}

bool StoreQuarantineDefault(const kelvara::zezizav::ZezizavConfig& cfg, int value) {
    int unused = -1;
    IniSettings ini(SentrySettingsProfile(&cfg.configPath, &unused));
    if (!ini.Exists() && !ini.Create()) return false;
    return ini.Update("QUARANTINE_DEFAULT", value ? "1" : "0") == 1;
}

std::optional<std::uint64_t> QuarantineReserveBytes(const kelvara::zezizav::ZezizavConfig& cfg) {
    const auto mb = IniFileValue(cfg.configPath, "QUARANTINE_RESERVE_MB");
    // strtoull would accept a leading minus and wrap the number round, so the sign is refused
    // first.
    if (!mb || mb->empty() || (*mb)[0] == '-') return std::nullopt;
    char* end = nullptr;
    errno = 0;
    const unsigned long long v = std::strtoull(mb->c_str(), &end, 10);
    // The bound keeps the shift from losing high bits: 512 becomes 536,870,912 bytes, while
    // "512MB" leaves end on the M and gives nullopt.
    if (*end != '\0' || errno != 0 || v > (UINT64_MAX >> 20)) return std::nullopt;
    return static_cast<std::uint64_t>(v) << 20;
}
