/*
 * Keeps the backup host and the start count in memory and in a two-line file, and decides from the
 * count which host a start uses. Open must come first, since it sets the path that Update writes
 * to. CheckBackupIP then counts the start, and ConnectionCompleted later sets the count back.
 * Without a backup address neither of these two does anything.
 */
#include "clients/dorvagent_nonservice_consumer/server/qpx_settings.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "clients/dorvagent_nonservice_consumer/agent_log.h"
#include "clients/dorvagent_nonservice_consumer/server/server_message.h"

namespace kelvara::agent {

namespace {

constexpr int kBackupThreshold = 3;
constexpr int kBackupLastStart = 6;
constexpr std::size_t kMaxLine = 2048;

}  // namespace

bool BackupAddressAllowed(const std::string& address) {
    if (address.empty() || address.size() > kMaxBackupAddress) return false;
    for (const unsigned char c : address)
        if (!std::isalnum(c) && c != '.' && c != '-' && c != '_' && c != ':') return false;
    return true;
}

bool QpxSettings::Open(const std::string& path) {
    path_ = path;
    backup_.clear();
    count_ = 0;
    if (::access(path.c_str(), R_OK | W_OK) != 0) {
        AgentLog("OpenIniFile", "Could not open .ini file!");
        return false;
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        AgentLog("OpenIniFile", "Could not open .ini file!");
        return false;
    }
    std::string line;
    while (std::getline(in, line)) {
        if (line.size() > kMaxLine) continue;
        while (!line.empty() && line.back() == '\r') line.pop_back();
        AgentLog("OpenIniFile", line);
        const std::size_t eq = line.find('=');
        if (eq == std::string::npos || eq == 0) continue;
        const std::string key = line.substr(0, eq);
        std::string value = line.substr(eq + 1);
        // The value ends at a second "=", so "IP=a=b" gives "a".
        value = value.substr(0, value.find('='));
        if (value.empty()) continue;
        if (key == "IP") {
            if (value.size() > kMaxBackupAddress) {
                AgentLog("OpenIniFile", "Backup address longer than 39 characters ignored.", QPX_LOG_ERROR);
                continue;
            }

            backup_ = value;
        } else if (key == "CONNECT") {
            // A count that is not a number from 0 to 999,999 is ignored and leaves the count as it
            // was.
            if (auto n = ParseDecimal(value); n && *n >= 0 && *n < 1000000) count_ = static_cast<int>(*n);
        }
    }
    return true;
}

bool QpxSettings::Update() {
    if (path_.empty() || backup_.empty()) return false;
    const std::string ip = "IP=" + backup_;
    const std::string connect = "CONNECT=" + std::to_string(count_);
    // The whole content is replaced: a temp file renamed over the old one.
    const std::string temp = path_ + ".new";
    {
        // The flush is checked before the rename, so a failed write leaves the old file in place.
        // The inner block closes the stream before the file is moved.
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        out << ip << "\r\n" << connect << "\r\n";
        if (!out.flush()) {
            std::remove(temp.c_str());
            AgentLog("UpdateIniFile", "Could not write .ini file!", QPX_LOG_ERROR);
            return false;
        }
    }
    if (std::rename(temp.c_str(), path_.c_str()) != 0) {
        std::remove(temp.c_str());
        AgentLog("UpdateIniFile", "Could not write .ini file!", QPX_LOG_ERROR);
        return false;
    }
    AgentLog("UpdateIniFile", ip);
    AgentLog("UpdateIniFile", connect);
    return true;
}

bool QpxSettings::CheckBackupIP(std::vector<std::string>& args) {
    if (backup_.empty()) return false;
    // Counts 0 to 3 are the four starts on the primary and 4 to 7 the four on the backup. The
    // start that finds 3 stores 4 and still uses the primary; the next finds 4, stores 5 and uses
    // the backup; the one that finds 7 uses the backup a last time and stores 0.
    if (count_ <= kBackupThreshold) {
        ++count_;
        Update();
        return false;
    }
    count_ = count_ > kBackupLastStart ? 0 : count_ + 1;
    Update();
    // A "-N" that is the last argument has no value to replace and is passed over.
    for (std::size_t i = 0; i + 1 < args.size(); ++i) {
        if (args[i] == "-N") {
            args[i + 1] = backup_;
            return true;
        }
    }
    return false;
}

void QpxSettings::ConnectionCompleted() {
    if (backup_.empty()) return;
    // After a start on the backup that left 5, 6 or 7, the count returns to 4, so the next start
    // stays on the backup with four tries ahead; 1 to 3 return to 0.
    count_ = count_ > kBackupThreshold ? 4 : 0;
    Update();
}

bool QpxSettings::SetBackupAddress(const std::string& address) {
    if (!BackupAddressAllowed(address)) return false;
    backup_ = address;
    Update();
    return true;
}

}  // namespace kelvara::agent
