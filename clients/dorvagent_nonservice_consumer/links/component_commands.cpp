/*
 * Turns the agent's requests into keyword texts such as "LOAD_WHITE_LIST|" and writes them into
 * the command channel of one protection program. The public senders differ in text, target and log
 * wording, and they all end in Send, which checks that the program runs, writes the text and logs
 * the outcome. Send shares the ComponentLinkState of the program with the link code: a missing or
 * busy program raises the fail flag, and nothing here clears it or closes objects. The link has to
 * open programPresence and create the command channel before a send can succeed.
 */
#include "clients/dorvagent_nonservice_consumer/links/component_commands.h"

#include <string>

#include "platform/clock.h"
#include "support/ItQPX_Logging.h"

namespace kelvara {

// Both defaults are read at the moment of sending, so a changed value reaches the program only
// with another send.
int g_ZezizavAzorovBlockDefault = -1;
int g_ExeBlockerDefault = -1;

namespace {

constexpr const char* kSource = "dorvagent_nonservice";

void Log(const char* function, const std::string& text, int level = QPX_LOG_DEBUG) {
    ItUpdateQPXLog(kSource, function, text.c_str(), level);
}

// How a sender words its lines.
enum class Kind {
    Plain,        // fixed texts and the caller's text
    Value,        // a number in the text; the text itself is logged too
    IgnorePaths,  // a list of paths
};

// The kind is tested before the component, so a path list gets the path wording for whichever
// program it goes to, and the paths themselves stay out of the line.
std::string SuccessLine(Component c, std::string_view text, Kind kind) {
    const std::string title = ComponentTitle(c);
    if (kind == Kind::IgnorePaths) return "Path(s) to ignore command sent to " + title + "!";
    if (c == Component::DeviceWatch) return std::string(text) + " command sent to " + title + "!";
    return "Command sent to " + title + "!";
}

std::string BusyLine(Component c, Kind kind) {
    if (c == Component::MalwareBlocker && kind == Kind::Value)
        return "Command could not be sent to Malware Blocker! Malware Blocker too busy to communicate.";
    return std::string(ComponentTitle(c)) + " too busy to communicate!";
}

int Send(Component c, std::string_view text, const char* fn, Kind kind) {
    ComponentLinkState& st = LinkState(c);
    ComponentObjects& o = LinkObjects(c);
    // Asked before writing, so a send to an ended program fails at once instead of waiting
    // commandSlotWaitMs for a slot that nobody empties.
    if (!o.programPresence.OwnerRunning(PresenceRule::Component)) {
        st.fail = 1;
        Log(fn, std::string(ComponentTitle(c)) + " not running!");
        return 1;
    }
    const ChannelResult r = o.command.Write(text, GetComponentTimings().commandSlotWaitMs, SlotWrite::Replace);
    if (r == ChannelResult::TooLarge) {
        // The program is not at fault: drop the text but keep the link.
        Log(fn, "Command does not fit into the command channel of " + std::string(ComponentTitle(c)) + ", dropped.",
            QPX_LOG_ERROR);
        return 1;
    }
    // TooLarge has already returned, so what is left counts against the program and marks its link
    // as failed.
    if (r != ChannelResult::Done) {
        st.fail = 1;
        Log(fn, BusyLine(c, kind));
        return 1;
    }
    Log(fn, SuccessLine(c, text, kind));
    // SuccessLine names the text only for the Device Watch, so without this line the number sent
    // to the other programs would not show.
    if (kind == Kind::Value) Log(fn, std::string(text));
    return 0;
}

// The keyword brings its own "|": "SET_MALWARE_BLOCKER_DEFAULT|" with -1 gives
// "SET_MALWARE_BLOCKER_DEFAULT|-1".
std::string WithValue(const char* keyword, int value) { return keyword + std::to_string(value); }

int SendAutoUpdate(Component c, const char* keyword, int value, const char* fn) {
    Log(fn, "inParam = [" + std::to_string(value) + "]");
    const int result = Send(c, WithValue(keyword, value), fn, Kind::Value);
    Log(fn, "SetDefaultError = [" + std::to_string(result) + "]");
    return result;
}

}  // namespace

int SendComponentCommand(Component c, std::string_view text) {
    return Send(c, text, "SendComponentCommand", Kind::Plain);
}

// A null text is sent as an empty one, because a string_view must not be built from a null
// pointer.
int SendCommandToZezizavAzorov(const char* text) {
    return Send(Component::ZezizavAzorov, text ? text : "", "SendCommandToZezizavAzorov", Kind::Plain);
}
int SendCommandToMalwareBlocker(const char* text) {
    return Send(Component::MalwareBlocker, text ? text : "", "SendCommandToMalwareBlocker", Kind::Plain);
}

// #Name makes the function's own name the log tag, so the two cannot drift apart.
#define KV_FIXED_SENDER(Name, component, text) \
    int Name() { return Send(Component::component, text, #Name, Kind::Plain); }

KV_FIXED_SENDER(SendWhiteListLoadCommandToZezizavAzorov, ZezizavAzorov, "LOAD_WHITE_LIST|")
KV_FIXED_SENDER(SendWhiteListLoadCommandToMalwareBlocker, MalwareBlocker, "LOAD_WHITE_LIST|")
KV_FIXED_SENDER(SendWhiteListLoadCommandToZezizavAzorovDeviceWatch, DeviceWatch, "LOAD_WHITE_LIST|")
KV_FIXED_SENDER(SendWhiteListCopySetCommandToZezizavAzorov, ZezizavAzorov, "SET_WHITELIST_COPY|")
KV_FIXED_SENDER(SendWhiteListCopySetCommandToMalwareBlocker, MalwareBlocker, "SET_WHITELIST_COPY|")
KV_FIXED_SENDER(SendWhiteListCopySetCommandToZezizavAzorovDeviceWatch, DeviceWatch, "SET_WHITELIST_COPY|")
KV_FIXED_SENDER(SendWhiteListCopyResetCommandToZezizavAzorov, ZezizavAzorov, "RESET_WHITELIST_COPY|")
KV_FIXED_SENDER(SendWhiteListCopyResetCommandToMalwareBlocker, MalwareBlocker, "RESET_WHITELIST_COPY|")
KV_FIXED_SENDER(SendWhiteListCopyResetCommandToZezizavAzorovDeviceWatch, DeviceWatch, "RESET_WHITELIST_COPY|")
#undef KV_FIXED_SENDER

int SendNodeShutdownCommandToZezizavAzorov() {
    const int result =
        Send(Component::ZezizavAzorov, "NODE_SHUT_DOWN|", "SendNodeShutdownCommandToZezizavAzorov", Kind::Plain);
    // After a failed send there is nothing for the program to act on, so the agent does not wait.
    if (result == 0) plat::Sleep(GetComponentTimings().shutdownNoticePauseMs);
    return result;
}

// The value is not checked first: while the default is still -1, the program is sent -1.
int SendZezizavAzorovBlockDefaultToZezizavAzorov() {
    return Send(Component::ZezizavAzorov, WithValue("SET_MALWARE_SENTRY_BLOCK_DEFAULT|", g_ZezizavAzorovBlockDefault),
                "SendZezizavAzorovBlockDefaultToZezizavAzorov", Kind::Value);
}

int SendMalwareBlockerDefaultToMalwareBlocker() {
    return Send(Component::MalwareBlocker, WithValue("SET_MALWARE_BLOCKER_DEFAULT|", g_ExeBlockerDefault),
                "SendMalwareBlockerDefaultToMalwareBlocker", Kind::Value);
}

// With paths "/a|/b|" the program gets "SET_MALWARE_SENTRY_IGNORE_PATH|/a|/b|".
int SendPathsToIgnoreToZezizavAzorov(std::string_view paths) {
    return Send(Component::ZezizavAzorov, "SET_MALWARE_SENTRY_IGNORE_PATH|" + std::string(paths),
                "SendPathsToIgnoreToZezizavAzorov", Kind::IgnorePaths);
}

int SendPathsToIgnoreToMalwareBlocker(std::string_view paths) {
    return Send(Component::MalwareBlocker, "SET_MALWARE_BLOCKER_IGNORE_PATH|" + std::string(paths),
                "SendPathsToIgnoreToMalwareBlocker", Kind::IgnorePaths);
}

int SendAutoUpdateWhitelistToZezizavAzorov(int value) {
    return SendAutoUpdate(Component::ZezizavAzorov, "SET_MALWARE_SENTRY_AUTO_UPDATE_WHITELIST|", value,
                          "SendAutoUpdateWhitelistToZezizavAzorov");
}

int SendAutoUpdateWhitelistToMalwareBlocker(int value) {
    return SendAutoUpdate(Component::MalwareBlocker, "SET_MALWARE_BLOCKER_AUTO_UPDATE_WHITELIST|", value,
                          "SendAutoUpdateWhitelistToMalwareBlocker");
}

}  // namespace kelvara
