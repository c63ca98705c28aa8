// The agent's settings file "Orvane_QPX.ini" in the installation directory:
// "IP=" the backup name-registry host and "CONNECT=" the start count (agent
// starts since the last completed connection). The agent rewrites it as
// exactly these two lines. Four starts in a row without a completed
// connection on the primary switch to the backup; four on the backup switch
// back.
#pragma once

#include <string>
#include <vector>

namespace kelvara::agent {

inline constexpr const char* kSettingsFileName = "Orvane_QPX.ini";
inline constexpr std::size_t kMaxBackupAddress = 39;

// A host name or address of at most 39 characters: letters, digits and
// ". - _ :" only, so a value can never carry a line of its own into the file
// or a second argument onto the messaging client's command line.
bool BackupAddressAllowed(const std::string& address);

class QpxSettings {
public:
    // Reads the file; false when it cannot be opened for reading and writing
    // (start-up then ends).
    bool Open(const std::string& path);
    // Rewrites the two lines; nothing when the backup address is empty.
    bool Update();

    // At start-up, before the messaging client reads its arguments: counts
    // this start and, when the backup is due, puts the backup address after
    // the first "-N" that has a value. True when the arguments were changed.
    bool CheckBackupIP(std::vector<std::string>& args);
    // The server completed a connection (message 59).
    void ConnectionCompleted();
    // Message 72: a new backup address; false (nothing stored) when it is
    // not a BackupAddressAllowed one.
    bool SetBackupAddress(const std::string& address);

    const std::string& backupAddress() const { return backup_; }
    int startCount() const { return count_; }
    const std::string& path() const { return path_; }

private:
    std::string path_;
    std::string backup_;
    int count_ = 0;
};

}  // namespace kelvara::agent
