/*
 * Keeps settings as key=value text lines on disk and loads the number of one chosen key into a
 * variable the caller owns. Open fills that variable; Update rewrites the file but leaves the
 * variable alone, so a new value shows there only after another Open. No descriptor is held
 * between calls: open_ merely records that the file is in use. The mutex guards open_ and is held
 * through the whole read and rewrite in Update, so two updates through one object cannot lose each
 * other's change. IniFileValue stands apart, with no object and no lock.
 */
#include "settings/ini_settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

#include "lists/list_files.h"
#include "support/ItQPX_Logging.h"

namespace {

void Log(const char* source, const char* function, int level, const std::string& text) {
    ItUpdateQPXLog(source, function, text.c_str(), level);
}

// Whatever stat can reach counts as existing, a directory included; a stat that fails for another
// reason than absence also gives false.
bool FileExists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

// Appends to lines without clearing it. An empty file gives true and no lines; false means the
// file could not be opened.
bool ReadLines(const std::string& path, std::vector<std::string>& lines) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::string line;
    // Binary mode leaves the CR in place, so the inner loop strips it: "Mode=1\r\n" arrives as
    // "Mode=1". Otherwise Update would never find a line equal to the wanted text and would add
    // one more CR at each rewrite.
    while (std::getline(in, line)) {
        while (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(line);
    }
    return true;
}

// Key and value of a line, split at its first "=".
bool SplitLine(const std::string& line, std::string& key, std::string& value) {
    // Blanks are kept, so "Mode = 1" yields the key "Mode " and does not match "Mode". A second
    // "=" stays in the value: "A=b=c" gives "A" and "b=c".
    const auto eq = line.find('=');
    if (eq == std::string::npos) return false;
    key = line.substr(0, eq);
    value = line.substr(eq + 1);
    return true;
}

// Leading blanks are skipped and reading stops at the first character that is not a digit: "12x"
// gives 12, while "" and "x" give 0.
int DecimalValue(const std::string& text) {
    errno = 0;
    const long v = std::strtol(text.c_str(), nullptr, 10);
    // Clamps instead of wrapping: "3000000000" becomes INT_MAX. The range test is needed where
    // long is wider than int, because strtol reports no ERANGE there.
    if (errno == ERANGE || v > INT_MAX || v < INT_MIN) return v < 0 ? INT_MIN : INT_MAX;
    return static_cast<int>(v);
}

}  // namespace

int IniSettings::Exists() const {
    const bool found = FileExists(*p_.path);
    Log(p_.source, "IniFileExists", QPX_LOG_DEBUG, found ? p_.foundText : p_.missingText);
    return found ? 1 : 0;
}

// Callers hold mu_. The content is the complete new file, since nothing of the old one is carried
// over here.
bool IniSettings::WriteWhole(const std::string& content) {
    const std::string& path = *p_.path;
    std::string tmpl = path + ".XXXXXX";
    // mkstemp replaces the X's inside tmpl, so from here on tmpl is the real name that rename and
    // unlink need.
    const int fd = ::mkstemp(tmpl.data());
    if (fd < 0) return false;
    // Keep the mode of the file being replaced; a new one is 0644.
    struct stat st{};
    const mode_t mode = ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0644;
    // mkstemp creates the file as 0600, so without fchmod other users could lose read access. The
    // fsync comes before the rename so that the final name is not given to data still waiting to
    // be written.
    bool ok = ::fchmod(fd, mode) == 0 && kelvara::lists::WriteAll(fd, content.data(), content.size()) && ::fsync(fd) == 0;
    // close stands first in the expression so that it runs even after a failed step; its own error
    // also stops the rename.
    ok = (::close(fd) == 0) && ok;
    if (ok && ::rename(tmpl.c_str(), path.c_str()) == 0) return true;
    ::unlink(tmpl.c_str());
    return false;
}

int IniSettings::Create() {
    std::lock_guard<std::mutex> lock(mu_);
    // Existing settings are dropped too, because the empty file replaces whatever was there.
    const bool ok = WriteWhole("");
    open_ = ok;
    Log(p_.source, "CreateIniFile", QPX_LOG_DEBUG, ok ? p_.createdText : p_.notCreatedText);
    return ok ? 1 : 0;
}

void IniSettings::Open() {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<std::string> lines;
    if (!ReadLines(*p_.path, lines)) {
        Log(p_.source, "OpenIniFile", QPX_LOG_DEBUG, "Could not open .ini file!");
        Log(p_.source, "OpenIniFile", QPX_LOG_DEBUG, p_.defaultOneText);
        *p_.value = 1;
        return;
    }
    open_ = true;
    bool found = false;
    // The loop has no break, so the last matching line wins: "Mode=0" followed by "Mode=5" leaves
    // 5. A key that is present without a number gives 0; the default of 1 is for a missing key.
    for (const std::string& line : lines) {
        std::string key, value;
        if (!SplitLine(line, key, value) || key != p_.key) continue;
        *p_.value = DecimalValue(value);
        found = true;
        Log(p_.source, "OpenIniFile", QPX_LOG_DEBUG, std::string(p_.openedText) + value);
    }
    if (!found) *p_.value = 1;
}

int IniSettings::Update(const std::string& key, const std::string& value) {
    std::lock_guard<std::mutex> lock(mu_);
    Log(p_.source, "UpdateIniFile", QPX_LOG_DEBUG, "Inside UpdateIniFile");
    // A file that exists but was not read at start-up still takes the change,
    // so a switch is never reported done without being saved.
    if (!open_ && FileExists(*p_.path)) open_ = true;
    if (!open_) {
        Log(p_.source, "UpdateIniFile", QPX_LOG_DEBUG, "No .ini file update. File pointer is NULL.");
        return 0;
    }
    // A key "a=b" with value "1" would be stored as "a=b=1" and read back as key "a". An "=" in
    // the value is fine, as lines are split at the first one.
    if (key.empty() || key.find_first_of("=\r\n") != std::string::npos ||
        value.find_first_of("\r\n") != std::string::npos) {
        Log(p_.source, "UpdateIniFile", QPX_LOG_ERROR, "Setting refused: key or value would break its line.");
        return 0;
    }
    std::vector<std::string> lines;
    ReadLines(*p_.path, lines);
    const std::string wanted = key + "=" + value;
    bool matched = false;
    bool changed = false;
    std::string content;
    // Rewrites each line that has the key, so duplicates end up with the same value. Other lines,
    // even those without "=", keep their text and order but all get CR LF endings.
    for (std::string& line : lines) {
        std::string k, v;
        if (SplitLine(line, k, v) && k == key) {
            changed = changed || line != wanted;
            line = wanted;
            matched = true;
        }
        content += line + "\r\n";
    }
    // Saved already: a repeated command costs no synced rewrite.
    if (matched && !changed) return 1;
    if (!matched) content += wanted + "\r\n";
    if (!WriteWhole(content)) {
        Log(p_.source, "UpdateIniFile", QPX_LOG_ERROR, "Could not write the .ini file.");
        return 0;
    }
    Log(p_.source, "UpdateIniFile", QPX_LOG_DEBUG, "Setting " + key + " has been set to " + value + " in the .ini file.");
    return 1;
}

void IniSettings::Close() {
    std::lock_guard<std::mutex> lock(mu_);
    open_ = false;
}

// Only the pointer is stored. The value field keeps the number from the former file until Open is
// called again.
void IniSettings::UseFile(const std::string* path) {
    std::lock_guard<std::mutex> hold(mu_);
    open_ = false;
    p_.path = path;
}

bool IniSettings::IsOpen() const {
    std::lock_guard<std::mutex> lock(mu_);
    return open_;
}

// Reads the file afresh at each call. "Mode=" gives an empty string, which differs from the
// nullopt of a missing key.
std::optional<std::string> IniFileValue(const std::string& path, const std::string& key) {
    std::vector<std::string> lines;
    if (!ReadLines(path, lines)) return std::nullopt;
    std::optional<std::string> found;
    for (const std::string& line : lines) {
        std::string k, v;
        if (SplitLine(line, k, v) && k == key) found = v;
    }
    return found;
}
