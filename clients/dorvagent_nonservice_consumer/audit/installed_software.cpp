/*
 * Collects installed programs, MuiCache entries and installer components from the registry and
 * publishes them as "|"-separated messages. Each stage fills a list in the shared inventory, turns
 * it into entry strings and passes them to one sender, which splits them by size. The next free
 * sequence number is returned from stage to stage, so the stages must run one after another. A
 * closing message follows when they are all done.
 */
#include "clients/dorvagent_nonservice_consumer/audit/installed_software.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "support/ItQPX_Logging.h"
#include "support/stringutils.h"

namespace kelvara::agent {

namespace {

constexpr const char* kSource = "dorvagent_nonservice";
// Room left for the head fields within the 255,999 characters of a message.
constexpr std::size_t kMaxEntriesChars = 255999 - 256;

void Log(const char* function, const std::string& text, int level = QPX_LOG_DEBUG) {
    ItUpdateQPXLog(kSource, function, text.c_str(), level);
}

void Pause(unsigned ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Swaps one byte for another, so the length of the text never changes.
std::string Replace(std::string s, char from, char to) {
    for (auto& c : s)
        if (c == from) c = to;
    return s;
}

// "|" and "<" become "_", then bytes of 0x80 and above are escaped.
std::string CleanForMessage(std::string s) {
    s = Replace(Replace(s, '|', '_'), '<', '_');
    // Holds 512 characters and the terminator; snprintf cuts longer text there. The fix-up then
    // works in place on this bounded copy.
    std::vector<char> buf(513, '\0');
    std::snprintf(buf.data(), buf.size(), "%s", s.c_str());
    FixStringForInvalidCharacters(buf.data(), buf.size());
    return buf.data();
}

// Sends entries in as many messages as they need; returns the next sequence number.
long SendEntries(AuditContext& ctx, long seq, int node, int kind, int fields, const std::vector<std::string>& entries,
                 unsigned pauseMs, bool slashes) {
    std::size_t i = 0;
    // The body runs at least once, so an empty list still produces one message with a count of 0.
    do {
        std::string body;
        int n = 0;
        // The n == 0 test lets an entry larger than the limit go out alone; without it the outer
        // loop would never advance. With a limit of 255743, three entries of 100000 characters are
        // sent as two and then one.
        while (i < entries.size() && (n == 0 || body.size() + entries[i].size() <= kMaxEntriesChars)) {
            body += entries[i++];
            ++n;
        }
        if (slashes) body = Replace(body, '\\', '/');
        // No separator stands between the date and the body, because the callers begin each entry
        // with "|".
        const std::string text = AnswerHead(33, seq, node, 49) + "|" + std::to_string(kind) + "|" +
                                 std::to_string(fields) + "|" + std::to_string(n) + "|" + ctx.date + body;
        ctx.link.publish(AuditTopic::Control, text);
        Pause(pauseMs);
        // One number is used for each message, not for each entry, and the value returned is the
        // first unused one.
        ++seq;
    } while (i < entries.size());
    return seq;
}

// Pairs of hive name and start path. Each pair is walked and sent on its own, and the empty path
// begins at the top of its hive.
const char* const kMuiRoots[][2] = {{"HKCR", "Local Settings\\Software\\Microsoft\\Windows\\"},
                                    {"HKCU", "Software\\Microsoft\\Windows\\"},
                                    {"HKCU", "Software\\Classes\\Local Settings\\Software\\Microsoft\\Windows\\"},
                                    {"HKU", ""}};

plat::HKEY RootOf(const char* name) {
    const std::string n = name;
    if (n == "HKCR") return plat::HKEY_CLASSES_ROOT;
    if (n == "HKCU") return plat::HKEY_CURRENT_USER;
    if (n == "HKU") return plat::HKEY_USERS;
    // A name not listed above falls back to the local machine hive.
    return plat::HKEY_LOCAL_MACHINE;
}

long SendMuiCacheData(long seq, int node, AuditContext& ctx) {
    Log("SendMuiCacheData", "MuiCache data captured!");
    std::vector<std::string> entries;
    for (auto& r : ctx.inv.mui) {
        r.ApplicationName = NormaliseMuiText(r.ApplicationName);
        r.PathToExecutable = NormaliseMuiText(r.PathToExecutable);
        // Needs the normalised name, since the name and version sent beside it are cut from that
        // text.
        SetMuiNameAndVersion(&r);
        if (r.ApplicationName.empty() && r.PathToExecutable.empty()) continue;
        entries.push_back("|" + r.ApplicationName + "|" + r.PathToExecutable + "|" + r.MuiName + "|" + r.MuiVersion);
    }
    const long next = SendEntries(ctx, seq, node, 38, 4, entries, ctx.config.pauses.softwareMs, false);
    ctx.inv.mui.clear();
    Log("SendMuiCacheData", "Exiting SendMuiCacheData");
    return next;
}

// Gathers component files, removes repeats, then looks up product names and versions by GUID. It
// returns false when either side is empty, and the caller then sends no component messages at all.
bool GetGUIDInfo(AuditContext& ctx) {
    Inventory& inv = ctx.inv;
    Log("GetGUIDInfo", "Attempting GUID retrieval...");
    inv.guidListCreated = false;
    // The list starts with one blank entry. If its GUID is still empty after the walk, nothing was
    // found.
    inv.components.assign(1, GuidInfo{});
    std::string path = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Installer\\UserData\\S-1-5-18\\Components\\";
    RegistryListNodeRecurse(plat::HKEY_LOCAL_MACHINE, path, "", RegistrySearch{SearchKind::Guid, path, {""}}, &inv);
    if (inv.components.front().FoundGUID.empty()) {
        Log("GetGUIDInfo", "No GUID Info found on keypath: " + path);
        inv.components.clear();
        return false;
    }
    // Drop repeats of a product code and file.
    std::vector<GuidInfo> unique;
    // Compares each kept entry with all later ones and marks the equals, so the first occurrence
    // survives. Of A/x, A/y, A/x the third is dropped; the same GUID with another file stays.
    for (std::size_t i = 0; i < inv.components.size(); ++i) {
        if (inv.components[i].markedForDelete) continue;
        for (std::size_t j = i + 1; j < inv.components.size(); ++j)
            if (!inv.components[j].markedForDelete && inv.components[j].FoundGUID == inv.components[i].FoundGUID &&
                inv.components[j].PathToFile == inv.components[i].PathToFile)
                inv.components[j].markedForDelete = true;
        // Only the GUID and the file are copied; the product fields start at their defaults and
        // are filled by the join below.
        GuidInfo copy;
        copy.FoundGUID = inv.components[i].FoundGUID;
        copy.PathToFile = inv.components[i].PathToFile;
        unique.push_back(copy);
    }
    inv.components = std::move(unique);
    // Set between the component walk and the product walks. They all use the same search kind, so
    // this flag is the state that differs.
    inv.guidListCreated = true;
    Log("GetGUIDInfo", "Attempting GUID product retrieval...");
    inv.products.assign(1, GuidInfo{});
    std::string p1 = "Installer\\Products\\";
    RegistryListNodeRecurse(plat::HKEY_CLASSES_ROOT, p1, "", RegistrySearch{SearchKind::Guid, p1, {""}}, &inv);
    // Gives the second walk a blank entry at the end of the list. When the first walk found
    // nothing, the blank one from the start is still there.
    if (!inv.products.front().FoundGUID.empty()) inv.products.emplace_back();
    std::string p2 = "SOFTWARE\\Classes\\Installer\\Products\\";
    RegistryListNodeRecurse(plat::HKEY_LOCAL_MACHINE, p2, "", RegistrySearch{SearchKind::Guid, p2, {""}}, &inv);
    if (inv.products.front().FoundGUID.empty()) {
        Log("GetGUIDInfo", "No GUID Product Info found on keypath: " + p2);
        inv.products.clear();
        inv.components.clear();
        return false;
    }
    Log("GetGUIDInfo", "GUID product retrieval complete.");
    // The first product with the same GUID wins. Components without a match stay in the list and
    // are sent without product details.
    for (auto& c : inv.components)
        for (const auto& p : inv.products)
            if (p.FoundGUID == c.FoundGUID) {
                c.ProductName = p.ProductName;
                c.ProductVersion = p.ProductVersion;
                break;
            }
    inv.products.clear();
    return true;
}

long SendGUIDData(long seq, int node, AuditContext& ctx) {
    Log("SendGUIDData", "GUID data captured!");
    std::vector<std::string> batch;
    int total = 0;
    // Changes seq through the reference and empties the batch, so it can be called repeatedly.
    // SendEntries may still split one batch if its text is too long.
    auto send = [&]() {
        Log("SendGUIDData", "progress_inc = [" + std::to_string(batch.size()) + "]");
        seq = SendEntries(ctx, seq, node, 39, 4, batch, ctx.config.pauses.productBatchMs, false);
        batch.clear();
    };
    for (const auto& e : ctx.inv.components) {
        // The merged list ends with an empty entry; it and entries without a
        // product code are not sent.
        if (e.FoundGUID.empty()) continue;
        // Checked before adding, so a batch never exceeds 1000: 2500 entries go out as 1000, 1000
        // and 500.
        if (batch.size() == 1000) send();
        std::string path = e.PathToFile;
        // A "?" in second place stands where the drive colon belongs: "C?\dir" becomes "C:\dir".
        if (path.size() > 1 && path[1] == '?') path[1] = ':';
        path = EscapePercent(Replace(CleanForMessage(path), '\\', '/'));
        batch.push_back("|" + e.FoundGUID + "|" + path + "|" + e.ProductName + "|" + ConvertVersionString(e.ProductVersion));
        ++total;
    }
    // The test matters because SendEntries would publish an empty message for an empty batch.
    if (!batch.empty()) send();
    Log("SendGUIDData", "Total GUID items sent = " + std::to_string(total));
    ctx.inv.components.clear();
    return seq;
}

}  // namespace

// Reduces a resource reference to a plain path. With V set to "D:\P", the input @"%V%\a.dll",-1
// loses its "@" and quotes, becomes "D:\P\a.dll,-1", is cut at the comma and ends as "D:/P/a.dll"
// before percent escaping.
std::string NormaliseMuiText(const std::string& in) {
    std::string s = in;
    if (!s.empty() && s[0] == '@') s.erase(0, 1);
    std::string unquoted;
    for (char c : s)
        if (c != '"') unquoted += c;
    s = unquoted;
    // Rejoin the "\"-separated parts; %VAR% parts stand for their value.
    std::vector<std::string> parts;
    std::size_t at = 0;
    while (at <= s.size()) {
        const auto bs = s.find('\\', at);
        const std::string part = s.substr(at, bs == std::string::npos ? std::string::npos : bs - at);
        // Empty parts are dropped, so doubled backslashes become one and a leading one disappears.
        if (!part.empty()) parts.push_back(part);
        if (bs == std::string::npos) break;
        at = bs + 1;
    }
    if (!parts.empty()) {
        std::string joined;
        for (const auto& part : parts) {
            if (part.size() > 2 && part.front() == '%' && part.back() == '%') {
                const char* value = std::getenv(part.substr(1, part.size() - 2).c_str());
                if (value) {
                    // The value starts the path afresh, replacing parts joined before it. An unset
                    // variable is kept as literal text.
                    joined = value;
                    continue;
                }
            }
            joined += (joined.empty() ? "" : "\\") + part;
        }
        s = joined;
    }
    s = s.substr(0, s.find(','));
    s = CleanForMessage(s);
    s = Replace(s, '\\', '/');
    // Cut after escaping, so the result stays within 512 characters whatever the escape adds.
    return EscapePercent(s).substr(0, 512);
}

// Splits the name at blanks and takes the first part made only of digits and dots as the version.
// "Foo Tool 2.1 Beta" gives version "2.1" and name "Foo Tool ". Without such a part both fields
// are left untouched.
void SetMuiNameAndVersion(MuiCacheInfo* r) {
    const std::string& app = r->ApplicationName;
    std::size_t at = 0;
    while (at < app.size()) {
        const auto blank = app.find(' ', at);
        const std::string part = app.substr(at, blank == std::string::npos ? std::string::npos : blank - at);
        if (!part.empty() && part.find_first_not_of("0123456789.") == std::string::npos) {
            r->MuiVersion = part;
            const auto where = app.find(part);
            r->MuiName = app.substr(0, where == std::string::npos ? 0 : where);  // the blank before it included
            return;
        }
        if (blank == std::string::npos) break;
        at = blank + 1;
    }
}

std::string ConvertVersionString(const std::array<std::uint8_t, 4>& v) {
    // The bytes are stored lowest first: {16, 39, 2, 1} gives 39 * 256 + 16 = 10000 and so
    // "1.2.10000".
    return std::to_string(v[3]) + "." + std::to_string(v[2]) + "." + std::to_string(v[1] * 256 + v[0]);
}

int GetWindowsInstalledSoftware(long seq, int node, AuditContext& ctx) {
    Inventory& inv = ctx.inv;
    const std::vector<std::string> names = {"DisplayName", "DisplayVersion", "InstallDate", "NoModify",
                                            "NoRepair",    "NoRemove",       "Publisher",   "UninstallString"};
    inv.software.assign(1, SoftwareInfo{});
    std::string path = "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\";
    RegistryListNodeRecurse(plat::HKEY_LOCAL_MACHINE, path, "", RegistrySearch{SearchKind::Software, path, names}, &inv);
    path = "Software\\Microsoft\\Windows NT\\CurrentVersion\\HotFix\\";
    int rc = RegistryListNodeRecurse(plat::HKEY_LOCAL_MACHINE, path, "", RegistrySearch{SearchKind::Software, path, names},
                                     &inv);
    std::vector<std::string> entries;
    for (auto& s : inv.software) {
        if (s.patchName.empty()) {
            // Falls back to the display name when no patch name was stored: "Update (KB123456)"
            // yields "KB123456", the digits ending at the bracket. The search is case-sensitive.
            const auto kb = s.displayName.find("KB");
            if (kb != std::string::npos) {
                s.patchType = InstallType::KB;
                std::string digits;
                for (std::size_t i = kb + 2; i < s.displayName.size() && std::isdigit(static_cast<unsigned char>(s.displayName[i])); ++i)
                    digits += s.displayName[i];
                s.patchName = "KB" + digits;
            }
        }
        char nums[96];
        std::snprintf(nums, sizeof nums, "|%ld|%ld|%ld|", static_cast<long>(s.noModify), static_cast<long>(s.noRemove),
                      static_cast<long>(s.noRepair));
        // A "|" inside a value would move every later field of the message.
        const auto field = [](const std::string& v) { return Replace(v, '|', '_'); };
        // Eleven fields, matching the number given to SendEntries below. The three flags in nums
        // bring their own "|" on both sides, so none is added around them.
        entries.push_back("|" + field(s.publisher) + "|" + std::to_string(static_cast<int>(s.patchType)) + "|" +
                          field(s.patchName) + "|" + field(s.displayName) + "|" + field(s.displayVersion) + "|" +
                          field(s.installDate) + nums + field(s.uninstallString) + "|" +
                          std::to_string(static_cast<int>(s.uninstallPathState)));
    }
    Log("GetWindowsInstalledSoftware", "infoStringSize is: " + std::to_string(entries.size() * 2704));
    seq = SendEntries(ctx, seq, node, 33, 11, entries, ctx.config.pauses.softwareMs, true);
    inv.software.clear();

    for (const auto& root : kMuiRoots) {
        Log("GetMuiCacheInfo", "Attempting MuiCache retrieval...");
        // Seeded again for each root, so the blank-front test below speaks only of the current
        // walk.
        inv.mui.assign(1, MuiCacheInfo{});
        std::string p = root[1];
        rc = RegistryListNodeRecurse(RootOf(root[0]), p, "", RegistrySearch{SearchKind::MuiCache, p, {""}}, &inv);
        if (inv.mui.front().ApplicationName.empty()) {
            Log("GetMuiCacheInfo", std::string("No MuiCache found on keypath: ") + root[1]);
            inv.mui.clear();
            continue;
        }
        Log("GetMuiCacheInfo", std::string("MuiCache data found on keypath: ") + root[1]);
        seq = SendMuiCacheData(seq, node, ctx);
    }
    if (GetGUIDInfo(ctx)) seq = SendGUIDData(seq, node, ctx);

    Log("GetWindowsInstalledSoftware", "Sending audit complete message...");
    char done[96];
    // Uses the next free sequence number, and is published even when the stages before it found
    // nothing.
    std::snprintf(done, sizeof done, "%d|%ld|%d|-9999|%d", 33, seq, node, 56);
    Log("GetWindowsInstalledSoftware", std::string("Audit complete msg is[") + done + "]");
    ctx.link.publish(AuditTopic::Control, done);
    return rc;
}

}  // namespace kelvara::agent
