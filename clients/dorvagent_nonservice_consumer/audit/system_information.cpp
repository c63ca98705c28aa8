/*
 * Captures the system information tool's output into a table of labels and values, and publishes
 * the node's adapter addresses. GetDOSSystemInfo empties the sub-records, runs the tool and hands
 * its text to ParseSystemInfo, which fills labels, then values, and splits the two list columns.
 * GetWindowsMacInfo filters its own tool's text through AdapterAddresses and publishes one
 * message. Both start their tool through RunTool; the table belongs to the caller.
 */
#include "clients/dorvagent_nonservice_consumer/audit/system_information.h"

#include <sys/stat.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "platform/process.h"
#include "support/ItQPX_Logging.h"

namespace kelvara::agent {

namespace {

constexpr const char* kSource = "dorvagent_nonservice";

void Log(const char* function, const std::string& text, int level = QPX_LOG_DEBUG) {
    ItUpdateQPXLog(kSource, function, text.c_str(), level);
}

std::string Trim(const std::string& s) {
    const auto b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return "";
    return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}

bool StartsWith(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

// Runs a tool of ours by absolute path; false when it does not exist.
bool RunTool(const std::string& path, const std::vector<std::string>& args, std::string* output) {
    struct stat st{};
    if (path.empty() || path[0] != '/' || stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    std::vector<std::string> argv{path};
    argv.insert(argv.end(), args.begin(), args.end());
    int code = 0;
    plat::RunAndCapture(argv, output, &code, 60000);
    // True means only that the tool was there to run; the exit code is not passed on.
    return true;
}

}  // namespace

void ParseSystemInfo(const std::string& text, SystemInfoTable* table) {
    // Text before the first quote is skipped. Outside quotes each character other than a quote
    // ends a field, so one newline must part the rows: "A","B" newline "1","2" stores A at the
    // comma, B at the newline, 1 at the next comma and 2 at the end of the text.
    enum { Before, Inside, Outside } state = Before;
    bool valuePhase = false;
    int j = 0, k = 0;
    std::string buf;
    for (std::size_t i = 0; i <= text.size(); ++i) {
        const bool end = i == text.size();
        const char c = end ? '\0' : text[i];
        if (!end && c == '"') {
            // A doubled quote closes and reopens the field with nothing in between, so the text
            // runs on in the same buffer without the quote.
            state = state == Inside ? Outside : Inside;
            continue;
        }
        if (state == Inside) {
            if (!end) buf += c;
            continue;
        }
        if (state != Outside) continue;
        if (!valuePhase) {
            // Labels past the last column are dropped, and as k stops at j, so are their values.
            if (j < kSysInfoColumns) table->lines[j++].label = buf.substr(0, 255);
            buf.clear();
        } else if (k < j) {
            table->lines[k++].data = buf.substr(0, 5255);
            buf.clear();
        }
        if (c != ',') valuePhase = true;
    }
    if (j == k) Log("GetDOSSystemInfo", "LABEL " + std::to_string(j) + "/ DATA " + std::to_string(k));
    else
        Log("GetDOSSystemInfo", "!! Number of labels (" + std::to_string(j) + ") doesn't match number of data (" +
                                    std::to_string(k) + ") entries !!", QPX_LOG_ERROR);
    for (int i = 0; i < j; ++i) {
        SysInfoLine& line = table->lines[i];
        const bool isProcessor = StartsWith(line.label, "Processor(s)");
        const bool isNetwork = StartsWith(line.label, "NetWork Card(s)");
        if (!isProcessor && !isNetwork) continue;
        // At most nine characters reach atoi, which keeps the count within int: "2 NIC(s)
        // Installed." gives 2.
        line.numRecords = std::atoi(line.data.substr(0, std::min<std::size_t>(9, line.data.find(' '))).c_str());
        if (line.numRecords <= 0) continue;
        // Pieces between commas; each piece is "label: data" or just a label.
        std::vector<std::string> pieces;
        std::size_t at = 0;
        for (;;) {
            const auto comma = line.data.find(',', at);
            pieces.push_back(line.data.substr(at, comma == std::string::npos ? std::string::npos : comma - at));
            if (comma == std::string::npos) break;
            at = comma + 1;
        }
        for (const auto& piece : pieces) {
            ExtendedInfo e;
            const auto colon = piece.find(':');
            e.label = piece.substr(0, colon);
            if (colon != std::string::npos) {
                const auto b = piece.find_first_not_of(' ', colon + 1);
                e.data = b == std::string::npos ? "" : piece.substr(b);
            }
            line.moreData.push_back(std::move(e));
        }
        // The split yields at least one piece even for an empty value, so front() exists; the
        // column keeps just its leading text.
        line.data = line.moreData.front().label;
        if (isNetwork) {
            int card = 0;
            for (auto& r : line.moreData) {
                if (StartsWith(r.label, "[")) {
                    r.recordNum = ++card;
                    continue;
                }
                r.recordNum = card;
                // A blank or empty label makes the search return npos; the clamp to the label's
                // size keeps substr from throwing.
                const std::string bare = r.label.substr(std::min(r.label.size(), r.label.find_first_not_of(' ')));
                if (StartsWith(bare, "IP address(es)") || StartsWith(bare, "[")) r.recordType = RecordType::IpAddress;
            }
        }
    }
    for (int i = 0; i < j; ++i) {
        table->lines[i].data = Trim(table->lines[i].data);
        for (auto& r : table->lines[i].moreData) r.data = Trim(r.data);
    }
}

bool GetDOSSystemInfo(const AuditConfig& config, SystemInfoTable* table) {
    table->fileSize = 0;
    // ParseSystemInfo appends sub-records and reads the first one back, so those of an earlier
    // capture must go first.
    for (auto& line : table->lines) {
        line.numRecords = 0;
        line.moreData.clear();
    }
    std::string output;
    if (!RunTool(config.systeminfoPath, {"/fo", "CSV"}, &output)) {
        Log("GetDOSSystemInfo", "Couldn't find " + config.systeminfoPath + ".", QPX_LOG_ERROR);
        return false;
    }
    table->fileSize = static_cast<long>(output.size());
    ParseSystemInfo(output, table);
    return true;
}

void FreeDOSSystemInfo(SystemInfoTable* table) {
    for (auto& line : table->lines) line.moreData.clear();
}

std::vector<std::string> AdapterAddresses(const std::string& output) {
    std::vector<std::string> out;
    std::size_t at = 0;
    while (at < output.size()) {
        auto end = output.find('\n', at);
        if (end == std::string::npos) end = output.size();
        const std::string line = output.substr(at, end - at);
        at = end + 1;
        if (line.find(" Physical Address. .") == std::string::npos &&
            line.find("\tPhysical Address. .") == std::string::npos)
            continue;
        const auto colon = line.rfind(':');
        // At least ten characters must follow the last colon, so an empty value is passed over
        // early.
        if (colon == std::string::npos || line.size() - colon <= 10) continue;
        std::string mac = Trim(line.substr(colon + 1));
        bool high = false;
        for (auto& c : mac) {
            if (c == '-') c = ':';
            high = high || static_cast<unsigned char>(c) >= 0x80;
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        }
        // Six pairs and five separators make 17 characters: "00-1a-2b-3c-4d-5e" has become
        // "00:1A:2B:3C:4D:5E". Longer adapter identifiers, all-zero addresses and non-ASCII text
        // are dropped.
        if (mac.size() != 17 || mac == "00:00:00:00:00:00" || high) continue;
        Log("GetWindowsMacInfo", " MacAddress = [" + mac + "]");
        out.push_back(mac);
    }
    return out;
}

int GetWindowsMacInfo(long sequence, int node, const AuditConfig& config, const AuditLink& link,
                      const std::string& auditDate) {
    std::string output;
    // A missing tool does not stop the answer; it goes out with a count of 0 and no addresses.
    if (!RunTool(config.ipconfigPath, {"/all"}, &output)) Log("GetWindowsMacInfo", "ipconfig cannot be run");
    const auto macs = AdapterAddresses(output);
    std::string list;
    std::size_t listed = 0;
    for (const auto& m : macs) {
        // Each entry takes 18 characters, so 142 of them (2,556) fit.
        if (list.size() + m.size() + 1 > 2559) break;  // the list's 2,560-character field
        list += "|" + m;
        ++listed;
    }
    Log("GetWindowsMacInfo", "numberFound = [" + std::to_string(listed) + "]");
    // The count is of the addresses listed, not of those found, so it matches the list after a
    // cut.
    const std::string text = AnswerHead(65, sequence, node, 83) + "|" + std::to_string(listed) + list + "|" + auditDate;
    Log("GetWindowsMacInfo", "newMessage [" + text + "]");
    link.publish(AuditTopic::Control, text);
    std::this_thread::sleep_for(std::chrono::milliseconds(config.pauses.adaptersMs));
    return 1;
}

}  // namespace kelvara::agent
