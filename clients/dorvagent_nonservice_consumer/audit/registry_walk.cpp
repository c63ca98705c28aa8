/*
 * Walks a registry subtree depth first and copies the values a search asks for into the shared
 * Inventory. RegistryListNodeRecurse opens a key, makes sure the list for the search kind has a
 * current record, lets QueryKey read the values and then recurses into the subkeys. QueryKey
 * applies the MUI cache and installer rules itself and passes values matched by name to Capture.
 * Lists are written through their last element, so that element must exist before the values are
 * read.
 */
#include "clients/dorvagent_nonservice_consumer/audit/registry_walk.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>

#include "support/ItQPX_Logging.h"

namespace kelvara::agent {

namespace {

constexpr const char* kSource = "dorvagent_nonservice";
constexpr std::size_t kPathBuffer = 520;
constexpr const char kUninstallKey[] = "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\";
constexpr const char kHotFixKey[] = "Software\\Microsoft\\Windows NT\\CurrentVersion\\HotFix\\";
constexpr const char kOsKey[] = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";

void Log(const char* function, const std::string& text, int level = QPX_LOG_DEBUG) {
    ItUpdateQPXLog(kSource, function, text.c_str(), level);
}

std::string Cut(const std::string& s, std::size_t max) { return s.size() > max ? s.substr(0, max) : s; }

// A text value's characters up to its first NUL.
std::string Text(const std::vector<plat::BYTE>& data, plat::DWORD size) {
    std::string s(reinterpret_cast<const char*>(data.data()), size);
    return s.substr(0, s.find('\0'));
}

// Splits a REG_MULTI_SZ value into at most ten strings of at most 255 characters: the bytes A,
// NUL, B, NUL, NUL give "A" and "B". A last string without a terminator is kept.
std::vector<std::string> MultiStrings(const std::vector<plat::BYTE>& data, plat::DWORD size) {
    std::vector<std::string> out;
    std::string cur;
    for (plat::DWORD i = 0; i < size; ++i) {
        const char c = static_cast<char>(data[i]);
        if (c != '\0') {
            cur += c;
            continue;
        }
        if (cur.empty()) break;  // the double terminator
        out.push_back(Cut(cur, 255));
        cur.clear();
        if (out.size() == 10) break;
    }
    if (!cur.empty() && out.size() < 10) out.push_back(Cut(cur, 255));
    return out;
}

bool IsMuiKey(const std::string& name) { return name == "MuiCache" || name == "MUICache"; }

std::string Digits(const std::string& s, std::size_t from) {
    std::string out;
    for (std::size_t i = from; i < s.size() && std::isdigit(static_cast<unsigned char>(s[i])); ++i) out += s[i];
    return out;
}

void Capture(const RegistrySearch& search, const std::string& name, plat::DWORD type,
             const std::vector<plat::BYTE>& data, plat::DWORD size, Inventory* inv, bool* uninstallCaptured) {
    const bool text = type == plat::REG_SZ || type == plat::REG_EXPAND_SZ;
    // First byte of the data, which in a little-endian DWORD is the lowest: 1 is stored as 01 00
    // 00 00 and gives 1. Empty data gives 0.
    const std::uint32_t low = size > 0 ? data[0] : 0;
    switch (search.kind) {
        case SearchKind::Os:
            if (!text) return;
            if (name == "BuildLab") inv->os.buildLab = Cut(Text(data, size), 259);
            // BuildLab is taken in either case; the four values below are taken only while
            // sysinfoFileSize is 0, so otherwise the fields keep what they already hold.
            if (inv->sysinfoFileSize != 0) return;
            if (name == "CurrentVersion") inv->os.productVersion = Cut(Text(data, size), 259);
            if (name == "SystemRoot") inv->os.windowsDirectory = Cut(Text(data, size), 259);
            if (name == "ProductId") inv->os.productID = Cut(Text(data, size), 259);
            if (name == "ProductName") inv->os.productName = Cut(Text(data, size), 259);
            return;
        case SearchKind::Processor:
            if (text && name == "ProcessorNameString") inv->processor.processorName = Cut(Text(data, size), 259);
            return;
        case SearchKind::Bios:
            if (text && name == "SystemBiosDate") inv->bios.systemBiosDate = Cut(Text(data, size), 259);
            if (type == plat::REG_MULTI_SZ && name == "SystemBiosVersion") {
                const auto parts = MultiStrings(data, size);
                if (!parts.empty()) inv->bios.systemBiosVersion = parts[0];
                if (parts.size() > 1) inv->bios.systemBiosName = parts[1];
            }
            return;
        case SearchKind::Software: {
            SoftwareInfo& s = inv->software.back();
            if (text) {
                if (name == "DisplayName") s.displayName = Cut(Text(data, size), 255);
                if (name == "DisplayVersion") s.displayVersion = Cut(Text(data, size), 127);
                if (name == "InstallDate") s.installDate = Cut(Text(data, size), 39);
                if (name == "Publisher") s.publisher = Cut(Text(data, size), 127);
                if (name == "UninstallString") {
                    s.uninstallString = Cut(Text(data, size), 512);
                    *uninstallCaptured = true;
                }
            } else if (type == plat::REG_DWORD) {
                if (name == "NoModify") s.noModify = low;
                if (name == "NoRepair") s.noRepair = low;
                if (name == "NoRemove") s.noRemove = low;
            }
            return;
        }
        default:
            return;
    }
}

// Reads and captures every value of one open key.
void QueryKey(plat::HKEY key, const RegistrySearch& search, Inventory* inv) {
    plat::DWORD values = 0;
    plat::RegQueryInfoKey(key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &values, nullptr, nullptr,
                          nullptr, nullptr);
    bool uninstallCaptured = false;
    std::vector<char> name(16363);
    for (plat::DWORD i = 0; i < values; ++i) {
        std::vector<plat::BYTE> data(16363);
        plat::DWORD nameSize = static_cast<plat::DWORD>(name.size()), size = static_cast<plat::DWORD>(data.size()),
                    type = 0;
        plat::LONG rc = plat::RegEnumValue(key, i, name.data(), &nameSize, nullptr, &type, data.data(), &size);
        if (rc == plat::ERROR_MORE_DATA) {
            // The failed call left the needed byte count in size. Both sizes are set again because
            // the call overwrites them; a second failure is logged and the value skipped.
            data.resize(size + 4096);
            nameSize = static_cast<plat::DWORD>(name.size());
            size = static_cast<plat::DWORD>(data.size());
            rc = plat::RegEnumValue(key, i, name.data(), &nameSize, nullptr, &type, data.data(), &size);
        }
        if (rc != plat::ERROR_SUCCESS) {
            Log("QueryKey", "RegEnumValue() failed with rc = " + std::to_string(rc) + ".", QPX_LOG_ERROR);
            continue;
        }
        const std::string valueName(name.data(), nameSize);
        // Narrower than the test in Capture, which also accepts REG_EXPAND_SZ: the MUI and
        // installer rules below take text from plain REG_SZ values only.
        const bool text = type == plat::REG_SZ;
        // Runs at least once, even for a search without names, since the MUI and installer rules
        // do not look at the wanted names.
        for (std::size_t n = 0; n < std::max<std::size_t>(1, search.names.size()); ++n) {
            if (search.kind == SearchKind::MuiCache && IsMuiKey(inv->currentKey) && text) {
                inv->mui.back().PathToExecutable = Cut(valueName, 512);
                inv->mui.back().ApplicationName = Cut(Text(data, size), 512);
                inv->mui.emplace_back();
            }
            if (search.kind == SearchKind::Guid && !inv->guidListCreated && text) {
                const std::string file = Text(data, size);
                // Takes the text for a file path when a dot stands four characters from the end,
                // as in "setup.dll", where the dot is at index 5 of 9 characters.
                if (file.size() > 3 && file[file.size() - 4] == '.') {
                    inv->components.back().FoundGUID = valueName.size() == 32 ? valueName : Cut(inv->currentKey, 39);
                    inv->components.back().PathToFile = Cut(file, 512);
                    inv->components.emplace_back();
                }
            }
            if (search.kind == SearchKind::Guid && inv->guidListCreated) {
                // In the product pass ProductName fills the open record, and Version completes it
                // and opens the next, so the two are joined by the order in which they are
                // enumerated.
                if (text && valueName == "ProductName") {
                    inv->products.back().FoundGUID = Cut(inv->currentKey, 39);
                    inv->products.back().ProductName = Cut(Text(data, size), 512);
                }
                if (type == plat::REG_DWORD && valueName == "Version" && size >= 4) {
                    // Bytes stay in stored order, b0 first: 03 00 02 01 stands for major 1, minor
                    // 2 and build 0 * 256 + 3.
                    for (int b = 0; b < 4; ++b) inv->products.back().ProductVersion[b] = data[b];
                    inv->products.emplace_back();
                }
            }
            if (n < search.names.size() && valueName == search.names[n])
                Capture(search, valueName, type, data, size, inv, &uninstallCaptured);
        }
        if (search.kind == SearchKind::Software) {
            SoftwareInfo& s = inv->software.back();
            // Until the command has been captured, each value sets NoPathInReg; after that the
            // result of the path check stands. Capture stores the command only if the search names
            // UninstallString, and without that the state ends as NoPathInReg.
            if (valueName == "UninstallString") {
                std::string path;
                s.uninstallPathState = CheckUninstallPath(s.uninstallString, &path);
            }
            if (!uninstallCaptured) s.uninstallPathState = VerifiedState::NoPathInReg;
        }
    }
}

}  // namespace

// stat follows symbolic links, so a link to a readable file passes. Other types, such as FIFOs and
// devices, fail, and so does an empty path.
bool ValidatePath(const std::string& path) {
    struct stat st{};
    if (path.empty() || stat(path.c_str(), &st) != 0) return false;
    return S_ISDIR(st.st_mode) || (S_ISREG(st.st_mode) && access(path.c_str(), R_OK) == 0);
}

VerifiedState CheckUninstallPath(const std::string& u, std::string* p) {
    p->clear();
    if (u.size() <= 2) return VerifiedState::NotVerifiable;
    if (u.rfind("MsiExec.exe", 0) == 0) {
        std::string code;
        bool open = false;
        // Scanning starts behind the 11 characters of "MsiExec.exe". In "MsiExec.exe /I{...}" the
        // brace is at index 14, so a braced code of 38 characters ends at index 51, the last one
        // read.
        for (std::size_t i = 11; i < std::min<std::size_t>(u.size(), 52); ++i) {
            if (!open && u[i] == '{') open = true;
            if (open) code += u[i];
            if (open && u[i] == '}') break;
        }
        if (open) *p = "C:/Windows/Installer/" + code;
    } else {
        // Absolute paths in the command: one begins at a "/" at the start, after
        // a blank or after a double quote; a quoted one ends at its closing
        // quote, another before the next blank, quote or comma.
        std::vector<std::string> runs;
        // For the command "/opt/app/un.exe" /S, quotes included, the first run starts at index 1
        // and is 15 characters long; the jump then passes the closing quote, and the second run is
        // /S.
        for (std::size_t i = 0; i < u.size(); ++i) {
            if (u[i] != '/' || (i > 0 && u[i - 1] != ' ' && u[i - 1] != '"')) continue;
            const bool quoted = i > 0 && u[i - 1] == '"';
            const auto end = u.find_first_of(quoted ? "\"" : " \",", i);
            runs.push_back(u.substr(i, std::min<std::size_t>(end == std::string::npos ? u.size() - i : end - i, 257)));
            i += runs.back().size();
        }
        // The first run ending in .exe, in upper or lower case, wins over options such as /S; if
        // there is none, the first run is used.
        for (const auto& r : runs) {
            std::string lower = r;
            for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            if (lower.size() >= 4 && lower.compare(lower.size() - 4, 4, ".exe") == 0) {
                *p = r;
                break;
            }
        }
        if (p->empty() && !runs.empty()) *p = runs.front();
    }
    return ValidatePath(*p) ? VerifiedState::Exists : VerifiedState::NotInDir;
}

int RegistryListNodeRecurse(plat::HKEY root, std::string& path, const std::string& ownName,
                            const RegistrySearch& search, Inventory* inv) {
    inv->currentKey = ownName;
    plat::HKEY key = nullptr;
    const plat::LONG rc = plat::RegOpenKeyEx(root, path.c_str(), 0, plat::KEY_READ, &key);
    if (rc != plat::ERROR_SUCCESS) {
        if (rc == plat::ERROR_FILE_NOT_FOUND) Log("RegistryListNodeRecurse", "Key not found: " + path, QPX_LOG_WARN);
        else Log("RegistryListNodeRecurse", "Error opening key: [" + path + "]", QPX_LOG_WARN);
        Log("RegistryListNodeRecurse", "This error was returned: " + std::to_string(rc), QPX_LOG_WARN);
        // Only a missing key gives 1. Other failures, such as denied access, give 0 just like a
        // completed walk.
        return rc == plat::ERROR_FILE_NOT_FOUND ? 1 : 0;
    }
    const std::size_t before = path.size();
    if (path.empty() || path.back() != '\\') path += '\\';
    if (search.kind == SearchKind::Software) {
        if (inv->software.empty()) inv->software.emplace_back();
        // A record with neither name yet is used again, so keys that supply no name do not add
        // entries to the list.
        if (!inv->software.back().patchName.empty() || !inv->software.back().displayName.empty())
            inv->software.emplace_back();
    }
    if (search.kind == SearchKind::MuiCache && inv->mui.empty()) inv->mui.emplace_back();
    if (search.kind == SearchKind::Guid && !inv->guidListCreated && inv->components.empty()) inv->components.emplace_back();
    if (search.kind == SearchKind::Guid && inv->guidListCreated && inv->products.empty()) inv->products.emplace_back();
    // Values come before subkeys: the recursion changes currentKey and may append records, after
    // which back() would no longer belong to this key.
    QueryKey(key, search, inv);
    if (search.kind == SearchKind::Software) {
        SoftwareInfo& s = inv->software.back();
        if (search.startSearchAt == kUninstallKey && ownName.rfind("KB", 0) == 0) {
            s.patchType = InstallType::KB;
            // Only the leading digits count, so a key named KB123456v2 gives KB123456, while a
            // HotFix name is kept with its suffix.
            s.patchName = "KB" + Digits(ownName, 2);
        } else if (search.startSearchAt == kHotFixKey && ownName.rfind("Q", 0) == 0) {
            s.patchType = InstallType::Q;
            s.patchName = Cut(ownName, 254);
        }
    }
    char sub[256];
    for (plat::DWORD i = 0;; ++i) {
        plat::DWORD size = sizeof sub;
        if (plat::RegEnumKeyEx(key, i, sub, &size, nullptr, nullptr, nullptr, nullptr) != plat::ERROR_SUCCESS) break;
        const std::string subName(sub, size);
        bool descend;
        if (search.kind == SearchKind::MuiCache) {
            // The MUI cache key is the bottom of that search: its values are read, but its subkeys
            // are not entered.
            descend = !IsMuiKey(ownName);
            if (!descend) Log("RegistryListNodeRecurse", "MUICACHE retrieve done!");
        } else if (search.kind == SearchKind::Guid) {
            // The first installer pass enters every subkey, the product pass just those with names
            // of 32 characters.
            descend = !inv->guidListCreated || subName.size() == 32;
        } else {
            descend = search.startSearchAt != kOsKey;
        }
        if (!descend) continue;
        const std::size_t keep = path.size();
        path += subName;
        // The result is ignored, so a subkey that cannot be opened does not stop the walk of its
        // siblings.
        if (path.size() < kPathBuffer) RegistryListNodeRecurse(root, path, subName, search, inv);
        else Log("RegistryListNodeRecurse", "Key path too long: " + path, QPX_LOG_WARN);
        path.resize(keep);
    }
    // The string is shared with the caller, so the backslash added above is taken off again.
    path.resize(before);
    plat::RegCloseKey(key);
    return 0;
}

}  // namespace kelvara::agent
