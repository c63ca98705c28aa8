/*
 * Carries out the commands the agent leaves in the command slot. StepAgentCommand takes at most
 * one text per call, copies it and passes it to ExecuteAgentCommand, which picks the action by
 * keyword. The actions work on the shared SentryContext: list indexes, ignore paths, install
 * window, checksums, shutdown flag. The bool handed back tells the loop whether to go on, and only
 * a failed list index load makes it false.
 */
#include "clients/dorvzezizavazorov_consumer/agent_commands.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "clients/dorvzezizavazorov_consumer/sentry_context.h"
#include "lists/list_files.h"
#include "clients/dorvzezizavazorov_consumer/sentry_lists.h"
#include "support/record_path.h"
#include "clients/dorvzezizavazorov_consumer/zezizav_log.h"

using namespace kelvara;
using namespace kelvara::lists;
using namespace kelvara::quarantine;

namespace {

constexpr const char* kSrc = "brandel_main";
constexpr std::size_t kChecksumField = 63;

void Log(const char* text) { ItUpdateQPXLog(kSrc, "ProcessAgentCommand", text, QPX_LOG_DEBUG); }

std::string_view FieldAt(const std::vector<std::string_view>& f, std::size_t i) {
    return i < f.size() ? f[i] : std::string_view{};
}

bool StartsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// Reads the leading number and ignores what follows: "12x" gives 12, while "x", empty text and
// values outside int give 0. errno is cleared first because strtol does not reset it on success.
int DecimalOrZero(std::string_view text) {
    const std::string s(text);
    errno = 0;
    const long v = std::strtol(s.c_str(), nullptr, 10);
    if (errno == ERANGE || v > INT_MAX || v < INT_MIN) return 0;
    return static_cast<int>(v);
}

// Returns false only when an existing white list fails to load. A missing one is an ordinary case:
// the loaded index is cleared and the black list file is removed too.
bool LoadWhiteList(SentryContext& ctx) {
    // A close that the copy watch has not made yet would undo this load.
    ctx.listCopy.Turn();
    ctx.lists.loadInProgress = 1;
    ListSet& l = ctx.lists.set;
    bool ok = true;
    {
        // The three lists stay locked, taken in the order white, black, alt, from closing the old
        // index to syncing the flags, so a thread that takes these mutexes cannot meet a
        // half-replaced set.
        ListSet::Lock white(l.mutex(ListSet::Which::White));
        ListSet::Lock black(l.mutex(ListSet::Which::Black));
        ListSet::Lock alt(l.mutex(ListSet::Which::Alt));
        if (l.AgentWhiteListExists()) {
            Log("Initiating white list index loading...");
            if (l.whiteIndex().loaded()) l.CloseDownWhiteListObjects();
            ok = LoadListIndexes(ctx.lists) == 1;
        } else {
            Log("Command ignored. White list doesn't exist.");
            if (l.whiteIndex().loaded()) {
                Log("White list index is loaded.  Will clear.");
                l.CloseDownWhiteListObjects();
            }
            if (l.AgentBlackListExists()) {
                l.CloseDownBlackListObjects();
                const int removed = std::remove(l.config().blackListPath.c_str());
                MsLog(kSrc, "ProcessAgentCommand", QPX_LOG_DEBUG, "Remove result is: [%d]", removed);
                if (removed != 0) {
                    Log("The black list cannot be removed.  This is an error.");
                    Log("Could not delete black list file.");
                }
            }
        }
        SyncListIndexFlags(ctx.lists);
    }
    ctx.lists.loadInProgress = 0;
    return ok;
}

void SetIgnorePaths(SentryContext& ctx, const std::vector<std::string_view>& f) {
    Log("Command was sent from agent to load path(s) to ignore.");
    std::string paths;
    // Starts at 1 to pass over the keyword. Empty fields are dropped, so "/a", "" and "/b" become
    // "/a|/b|"; with no paths the text stays empty, which clears the list below.
    for (std::size_t i = 1; i < f.size(); ++i)
        if (!f[i].empty()) paths.append(f[i]).append("|");
    // The new-files stage reads the list on its own thread.
    std::lock_guard<std::mutex> lock(ctx.newFiles.StepLock());
    if (paths.empty()) {
        ctx.lists.ignore.CloseDownIgnoreListObjects();
        Log("No paths are currently ignored.");
        return;
    }
    Log("Here is the path list:");
    Log(paths.c_str());
    ctx.lists.ignore.CloseDownIgnoreListObjects();
    ctx.lists.ignore.LoadIgnorePathLinkedList(paths);
    if (!ctx.lists.ignore.LoadPathIgnoreLinkedListIndex()) Log("Could not load ignore path index.");
}

void SetAgentInstallWindow(SentryContext& ctx, const std::vector<std::string_view>& f) {
    Log("Command was sent from agent to set the auto update whitelist.");
    int value = DecimalOrZero(FieldAt(f, 1));
    MsLog(kSrc, "ProcessAgentCommand", QPX_LOG_DEBUG, "The auto update whitelist sent from the agent is [%d]", value);
    // 2 is a one-time order, not a state: it closes the windows through closeWithRecord and is
    // then stored as 0.
    if (value == 2) {
        ctx.installWindows.closeWithRecord();
        value = 0;
    }
    ctx.agent.installWindow = value;
    MsLog(kSrc, "ProcessAgentCommand", QPX_LOG_DEBUG, "The auto update whitelist in MS is [%d]", value);
}

void Unquarantine(SentryContext& ctx, const std::vector<std::string_view>& f) {
    Log("Command was sent from agent to unquarantine a file.");
    // Take is tried only on a lock that is set. The restore goes ahead either way; held records
    // whether a Release is due.
    const bool held = ctx.gui.quarantineLock().IsSet() && ctx.gui.quarantineLock().Take(kComponentToDesktopWaitMs);
    const RestoreStatus status = KVUnquarantineFile(ctx.quarantine.Config(), PathFromAgent(FieldAt(f, 1)),
                                                    FieldAt(f, 2), PathFromAgent(FieldAt(f, 3)), FieldAt(f, 4));
    MsLog(kSrc, "ProcessAgentCommand", QPX_LOG_DEBUG, "Unquarantine result: %s", RestoreStatusText(status));
    if (held) ctx.gui.quarantineLock().Release();
}

// The caller must have matched the keyword first, because substr throws when keywordLength lies
// beyond the text. A tail shorter than 63 characters is taken whole.
std::string ChecksumAfterKeyword(std::string_view command, std::size_t keywordLength) {
    return std::string(command.substr(keywordLength, kChecksumField));
}

}  // namespace

std::string PathFromAgent(std::string_view field) {
    std::string unescaped;
    unescaped.reserve(field.size());
    for (std::size_t i = 0; i < field.size(); ++i) {
        // Drops a backslash only when a percent sign follows, so a\%41\c becomes a%41\c before the
        // record decoding sees it.
        if (field[i] == '\\' && i + 1 < field.size() && field[i + 1] == '%') continue;
        unescaped += field[i];
    }
    return DecodeRecordPath(unescaped);
}

bool ExecuteAgentCommand(SentryContext& ctx, std::string_view command) {
    const std::vector<std::string_view> f = SplitFields(command);
    // Compared whole, bar included, unlike the commands with arguments, so "LOAD_WHITE_LIST|x"
    // ends as unsupported.
    if (command == "LOAD_WHITE_LIST|") return LoadWhiteList(ctx);
    if (command == "NODE_SHUT_DOWN|") {
        Log("Command was sent from agent for node shut down.");
        ctx.agent.nodeShutdown = 1;
    } else if (command == "SET_WHITELIST_COPY|" || command == "RESET_WHITELIST_COPY|") {
        Log("No action taken.");
    } else if (StartsWith(command, "UNQUARANTINE_FILE|")) {
        Unquarantine(ctx, f);
    } else if (StartsWith(command, "SET_MALWARE_SENTRY_BLOCK_DEFAULT|")) {
        Log("Command was sent from agent to set the quarantine default.");
    } else if (StartsWith(command, "SET_MALWARE_SENTRY_IGNORE_PATH|")) {
        SetIgnorePaths(ctx, f);
    } else if (StartsWith(command, "SET_MALWARE_SENTRY_AUTO_UPDATE_WHITELIST|")) {
        SetAgentInstallWindow(ctx, f);
    } else if (StartsWith(command, "WHITELIST_SERVER_CHECKSUM|")) {
        Log("Command was sent from agent to set server checksum value.");
        // 26 is the length of the keyword with its bar; the local checksum's keyword is one
        // shorter.
        ctx.agent.serverChecksum = ChecksumAfterKeyword(command, 26);
    } else if (StartsWith(command, "WHITELIST_LOCAL_CHECKSUM|")) {
        Log("Command was sent from agent to set local checksum value.");
        ctx.agent.localChecksum = ChecksumAfterKeyword(command, 25);
    } else {
        Log("Unsupported command.");
    }
    return true;
}

bool StepAgentCommand(SentryContext& ctx) {
    SlotChannel& commands = ctx.agent.link.commands();
    // The zero wait keeps an idle slot from holding up the main loop; nothing to read counts as
    // success.
    if (!ctx.agent.connected || !commands.TryTakeReader(0)) return true;
    Log("Agent signaled a command to read:");
    bool keepRunning = true;
    const std::string command = commands.memory().Text();
    if (!command.empty()) {
        Log("Command from the agent obtained:");
        Log(command.c_str());
        keepRunning = ExecuteAgentCommand(ctx, command);
    }
    // Released only after execution, so the agent cannot send its next command earlier. This also
    // runs after an empty text or a failed load, or the slot would stay taken.
    commands.ReleaseWriter();
    return keepRunning;
}
