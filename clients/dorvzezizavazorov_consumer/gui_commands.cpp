/*
 * Carries out the commands that the desktop program sends as text split by "|", and answers
 * through links.toDesktop. GuiCommands::Process cuts the text into items and hands each known word
 * to a handler; three of the words take the following item as their argument. The handlers share
 * the live config, the list indexes, the updaters and the quarantine through GuiCommandLinks. List
 * edits come as pairs: one command closes an index, and its "_COMPLETED" partner loads it again.
 * Where both list locks are needed, White is taken before Alt.
 */
#include "clients/dorvzezizavazorov_consumer/gui_commands.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <vector>

#include "clients/dorvzezizavazorov_consumer/desktop_drop.h"
#include "clients/dorvzezizavazorov_consumer/sentry_lists.h"
#include "clients/dorvzezizavazorov_consumer/settings.h"
#include "support/Shautil.h"
#include "support/sha.h"
#include "clients/dorvzezizavazorov_consumer/zezizav_config.h"
#include "clients/dorvzezizavazorov_consumer/zezizav_log.h"

using namespace kelvara::lists;
using namespace kelvara::quarantine;
using kelvara::zezizav::ZezizavConfig;

namespace {

constexpr const char* kSrc = "gui_commands";
// Lines from all the handlers are logged under this one name, so the text of a line is what tells
// them apart.
constexpr const char* kFn = "ProcessGUIData";

void Log(const char* text) { ItUpdateQPXLog(kSrc, kFn, text, QPX_LOG_DEBUG); }

// The digit is a failure flag, not a success flag: failed = true for "ENABLE_WHITELIST" sends
// "ENABLE_WHITELIST|1|".
void Reply(const GuiCommandLinks& links, const char* word, bool failed) {
    links.toDesktop(std::string(word) + (failed ? "|1|" : "|0|"));
}

void EnableWhitelist(const GuiCommandLinks& links) {
    const kelvara::zezizav::ZezizavConfig& cfg = links.config;
    Log("Start whitelist enable.");
    links.config.quarantineDefault = 1;
    Log("All new executables not on whitelist will be quarantined.");
    // Without a quarantine folder the running setting falls back to 0, so new executables are only
    // reported.
    if (!links.quarantine.CreateFolder()) {
        links.config.quarantineDefault = 0;
        Log("There was a problem creating the quarantine dir.");
        Log("The quarantine default will be reset to 0.");
        Log("No new executables will be quarantined. Only a message will be sent.");
    }
    if (!StoreQuarantineDefault(cfg, 1)) {
        Log("Zezizav Azorov failed to create ini file.");
        Reply(links, "ENABLE_WHITELIST", true);
        return;
    }
    // Reads the setting back instead of assuming success. If the folder could not be created the
    // value is 0 by now, so the desktop gets "ENABLE_WHITELIST|1|" even when the ini file was
    // stored.
    Reply(links, "ENABLE_WHITELIST", links.config.quarantineDefault != 1);
}

void DisableWhitelist(const GuiCommandLinks& links) {
    const kelvara::zezizav::ZezizavConfig& cfg = links.config;
    Log("Start whitelist disable.");
    // The running setting changes before the ini file is written. A failed write is answered with
    // 1, but the new value is already in force.
    links.config.quarantineDefault = 0;
    Log("No new executables will be quarantined. Only a message will be sent.");
    if (!StoreQuarantineDefault(cfg, 0)) {
        Log("Zezizav Azorov failed to create ini file.");
        Reply(links, "DISABLE_WHITELIST", true);
        return;
    }
    Reply(links, "DISABLE_WHITELIST", false);
}

void CloseWhiteIndex(const GuiCommandLinks& links) {
    Log("Start delete from whitelist.");
    ListSet& l = links.lists.set;
    // Both locks are held while the white list objects are closed, as in ReloadWhiteAndAlt. Keep
    // the order White, then Alt: a thread taking them the other way round could deadlock with this
    // one.
    ListSet::Lock white(l.mutex(ListSet::Which::White));
    ListSet::Lock alt(l.mutex(ListSet::Which::Alt));
    if (l.whiteIndex().loaded()) Log("White list index is loaded.  Will clear.");
    l.CloseDownWhiteListObjects();
    // Each path here that closes or loads an index ends with this call, early returns included. A
    // new exit needs it too.
    SyncListIndexFlags(links.lists);
}

// Touches only the alternate index, so the Alt lock is enough and the white index stays as it is.
void CloseAltIndex(const GuiCommandLinks& links) {
    ListSet& l = links.lists.set;
    ListSet::Lock alt(l.mutex(ListSet::Which::Alt));
    if (l.altIndex().loaded()) Log("Alternate White list index is loaded.  Will clear.");
    l.CloseDownAltWhiteListObjects();
    SyncListIndexFlags(links.lists);
}

// Reloads the temporary list while the white list is loaded. `emptyFileOk`:
// a failed load of an empty file is no failure. `missingFails`: a missing
// file is a failure.
bool ReloadAltIndex(const GuiCommandLinks& links, bool emptyFileOk, bool missingFails) {
    ListSet& l = links.lists.set;
    // The lock is taken here, not by the caller. ReloadWhiteAndAlt lets its own Alt lock go before
    // calling, while it still holds White.
    ListSet::Lock alt(l.mutex(ListSet::Which::Alt));
    if (l.altIndex().loaded()) {
        Log("Alternate White list index is loaded.  Will clear and reload.");
        l.CloseDownAltWhiteListObjects();
    }
    bool failed = false;
    // With no white index loaded, the alternate one stays closed and the result is still success.
    if (l.whiteIndex().loaded()) {
        Log("White list index loaded into memory successfully!");
        MsLog(kSrc, kFn, QPX_LOG_DEBUG, "UseAlternateWhitelist = [%d]", l.useAlternateWhitelist ? 1 : 0);
        if (l.AgentAltWhiteListExists()) {
            MsLog(kSrc, kFn, QPX_LOG_DEBUG, "g_AltWhiteListIndexLoaded = [%d]", l.altIndex().loaded() ? 1 : 0);
            if (l.LoadAltWhitelistIndex()) {
                Log("Alternate White list index loaded into memory successfully!");
            } else {
                Log("Alternate White list index could not be loaded into memory! Disabling Alternate Whitelist.");
                // Any failed load turns the alternate list off, an empty file included. The size
                // test that follows only decides what is reported: an empty file gives failed =
                // false when emptyFileOk is true, and failed = true when it is not.
                l.useAlternateWhitelist = false;
                struct stat st {};
                const bool empty = ::stat(l.config().altWhiteListPath.c_str(), &st) == 0 && st.st_size == 0;
                failed = !(emptyFileOk && empty);
            }
        } else {
            Log("Alternate White list doesn't exist.");
            failed = missingFails;
        }
    }
    SyncListIndexFlags(links.lists);
    return !failed;
}

bool ReloadWhiteAndAlt(const GuiCommandLinks& links) {
    Log("Complete delete from whitelist.");
    ListSet& l = links.lists.set;
    bool ok = true;
    {
        // Held until the reload is over, the alternate list included, so nobody who takes this
        // lock sees the white list closed but not yet loaded again.
        ListSet::Lock white(l.mutex(ListSet::Which::White));
        if (l.whiteIndex().loaded()) {
            Log("White list index is loaded.  Will clear and reload.");
            // The scope of this lock ends with the if block, which matters because ReloadAltIndex
            // takes the same lock further down.
            ListSet::Lock alt(l.mutex(ListSet::Which::Alt));
            l.CloseDownWhiteListObjects();
        }
        // A missing file counts as success, so the desktop is answered with 0. The old index has
        // been closed by this point.
        if (!l.AgentWhiteListExists()) {
            Log("Command ignored. White list doesn't exist.");
            SyncListIndexFlags(links.lists);
            return true;
        }
        Log("Initiating white list index loading...");
        // The alternate list is tried only after the white list has loaded. On failure it is
        // skipped and the command is answered with 1.
        if (!l.LoadWhitelistIndex()) {
            Log("White list index could not be loaded into memory! Zezizav Azorov unstable...");
            ok = false;
        } else {
            ok = ReloadAltIndex(links, /*emptyFileOk=*/true, /*missingFails=*/false);
        }
    }
    // Covers the failed load, where ReloadAltIndex and its own sync did not run.
    SyncListIndexFlags(links.lists);
    return ok;
}

void LoadSoftwareUpdaters(const GuiCommandLinks& links, std::string_view pathField) {
    const kelvara::zezizav::ZezizavConfig& cfg = links.config;
    Log("Start load of software updaters.");
    const std::string path(pathField);
    // Checked before anything is touched, so a refused path leaves the live updaters file and its
    // loaded state alone.
    if (!AcceptableUpdatersFile(cfg, path)) {
        Log("The new authorized updaters file is not the desktop program's staging file. Not loaded.");
        Reply(links, "LOAD_SOFTWARE_UPDATERS", true);
        return;
    }
    // Closed before the file is replaced, since on POSIX an open descriptor would go on reading
    // the removed file.
    links.updaters.closeFile();
    if (MsFileExists(cfg.autoUpdaterConfigPath)) {
        const int removed = std::remove(cfg.autoUpdaterConfigPath.c_str());
        MsLog(kSrc, kFn, QPX_LOG_DEBUG, "Remove result is: [%d]", removed);
        if (removed != 0) {
            Log("The real authorized updaters cannot be removed.  This is an error.");
            Log("Could not delete authorized updaters file.");
            // The old file could not be removed and is still in place, so it is loaded again after
            // the close above.
            links.updaters.load();
            Reply(links, "LOAD_SOFTWARE_UPDATERS", true);
            return;
        }
    }
    // This is a move, not a copy: on success the staging file is gone, and the next load needs a
    // new one. Both paths have to be on the same file system, or rename fails.
    const int renamed = std::rename(path.c_str(), cfg.autoUpdaterConfigPath.c_str());
    MsLog(kSrc, kFn, QPX_LOG_DEBUG, "Rename result is: [%d]", renamed);
    if (renamed != 0) {
        Log("The new authorized updaters cannot be renamed to real authorized updaters.  This is an error.");
        Log("Could not rename new authorized updaters file.");
        Reply(links, "LOAD_SOFTWARE_UPDATERS", true);
        return;
    }
    links.updaters.load();
    Reply(links, "LOAD_SOFTWARE_UPDATERS", false);
}

// An edited list the desktop user could not put in place: installed from
// the drop folder after the checks of InstallDesktopDrop. The updaters file
// is loaded again, whatever the outcome. Answers "GUI_INSTALL_LIST|v|kind|":
// 0 installed, 1 refused or failed (the old file stays live).
void InstallListForDesktop(const GuiCommandLinks& links, std::string_view kindField) {
    const kelvara::zezizav::ZezizavConfig& cfg = links.config;
    Log("Start install of a list edited by the GUI.");
    const std::string word(kindField);
    const DropKindInfo* kind = FindDropKind(word);
    // Reply has no third field, so the answer is built here. The word is echoed even when it names
    // no known kind.
    auto reply = [&](bool failed) {
        links.toDesktop(std::string("GUI_INSTALL_LIST|") + (failed ? "1|" : "0|") + word + "|");
    };
    if (!kind) {
        Log("The GUI named no list that it may edit.");
        return reply(true);
    }
    // The target comes from the config, never from the desktop's text. The last branch takes every
    // kind other than White and Alt, so a new DropKind needs a branch of its own or it would
    // overwrite the updaters file.
    const std::string& live = kind->kind == DropKind::White ? cfg.whiteListPath
                              : kind->kind == DropKind::Alt ? cfg.altWhiteListPath
                                                            : cfg.autoUpdaterConfigPath;
    // Only the updaters are closed around the install. The load afterwards can't depend on the
    // result, or a refused install would leave them closed.
    if (kind->kind == DropKind::Updaters) links.updaters.closeFile();
    const DropInstall result = InstallDesktopDrop(cfg, *kind, live);
    if (kind->kind == DropKind::Updaters) links.updaters.load();
    MsLog(kSrc, kFn, QPX_LOG_DEBUG, "Install of the GUI's %s list: %s", kind->word, DropInstallText(result));
    reply(result != DropInstall::Installed);
}

// The checksum text of an open file's bytes; empty when it cannot be read.
std::string DescriptorChecksum(int fd) {
    // Works on the descriptor and not on a path, so the bytes summed belong to the very file the
    // caller has checked.
    SHA_CTX sha;
    SHAInit(&sha);
    std::vector<char> buf(65536);
    for (;;) {
        const ssize_t n = ::read(fd, buf.data(), buf.size());
        // A read error gives an empty string, never the sum of the part read so far. A file of
        // zero bytes still gets a checksum, so empty always means failure.
        if (n < 0) return {};
        if (n == 0) break;
        // SHAUpdate is given the length in bits: a full buffer of 65536 bytes is passed as 524288.
        SHAUpdate(&sha, buf.data(), static_cast<std::uint32_t>(n) * 8);
    }
    SHAFinal(&sha);
    char text[41];
    FormatChecksumText(sha.H, text);
    return text;
}

// A restore the desktop program cannot do with its own rights. Only a file
// that this program wrote is restored: a plain "KVMSB_" name in its own
// quarantine folder, a regular file it owns with no other link, put back at
// the path its header names and nowhere else. The restore itself checks the
// bytes against the checksum taken here, so a file swapped in meanwhile is
// refused. Answers "GUI_UNQUARANTINE_FILE|v|name|": 0 restored, 1 failed,
// 2 something already stands at the path.
void UnquarantineForDesktop(const GuiCommandLinks& links, std::string_view nameField) {
    const kelvara::zezizav::ZezizavConfig& cfg = links.config;
    Log("Start restore of a quarantined file for the GUI.");
    const std::string name(nameField);
    auto reply = [&](int v) { links.toDesktop("GUI_UNQUARANTINE_FILE|" + std::to_string(v) + "|" + name + "|"); };
    // With no "/" allowed, the name can't lead out of the folder: "KVMSB_a/../../x" is refused.
    // rfind with position 0 looks only at the start, so the prefix has to come first.
    if (name.find('/') != std::string::npos || name.rfind(kQuarantineFilePrefix, 0) != 0) {
        Log("The file to restore is not in the quarantine folder.");
        return reply(1);
    }
    const std::string path = cfg.quarantineDir + name;
    // O_NOFOLLOW refuses a symbolic link, O_NONBLOCK keeps the open from hanging on a pipe without
    // a writer, and O_CLOEXEC keeps the descriptor out of programs started meanwhile.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    struct stat st {};
    std::optional<QuarantineHeader> header;
    std::string sum;
    // fstat describes the opened file itself, so a change of name after the open can't alter what
    // was tested. If a test fails, header stays empty and the refusal below handles it.
    if (fd >= 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && st.st_nlink == 1) {
        sum = DescriptorChecksum(fd);
        header = ReadQuarantineHeader(fd);
    }
    if (fd >= 0) ::close(fd);
    if (!header || sum.empty()) {
        Log("The file to restore is no quarantine file of this program.");
        return reply(1);
    }
    // The wait is bounded, and held remembers whether the lock was obtained, so that Release is
    // called only after a successful Take. The restore runs in either case.
    const bool held = links.quarantineLock.IsSet() && links.quarantineLock.Take(kelvara::kComponentToDesktopWaitMs);
    // Target path and original checksum come from the file's header; the desktop supplied nothing
    // but the name.
    const RestoreStatus status = KVUnquarantineFile(links.quarantine.Config(), path, sum, header->path, header->checksum);
    if (held) links.quarantineLock.Release();
    MsLog(kSrc, kFn, QPX_LOG_DEBUG, "Unquarantine result: %s", RestoreStatusText(status));
    reply(status == RestoreStatus::Restored ? 0 : status == RestoreStatus::AlreadyExists ? 2 : 1);
}

}  // namespace

bool AcceptableUpdatersFile(const ZezizavConfig& cfg, const std::string& path) {
    // Only the desktop program's own staging file: any other file of the
    // installation directory (the live lists among them) is never taken.
    if (path != cfg.installDir + kDesktopUpdatersStagingFile) return false;
    struct stat st {};
    // lstat does not follow links, so a symbolic link under the staging name is not a regular file
    // and is refused.
    return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// command is set only by the four words that switch the whitelist or its auto update, and the last
// of them wins. For other words the caller's value stays.
void GuiCommands::Process(std::string_view text, std::string& command) {
    const GuiCommandLinks& links = links_;
    Log("Raw data from GUI:");
    Log(std::string(text).c_str());
    std::size_t pos = 0;
    bool expectUpdatersPath = false;
    bool expectRestoreName = false;
    bool expectInstallKind = false;
    // The last item needs no closing "|". For "A|B", size 3, pos goes 0, 2, 4 and the loop ends;
    // after "A|" one empty item follows and is skipped.
    while (pos <= text.size()) {
        const std::size_t bar = text.find('|', pos);
        const std::string_view item = text.substr(pos, bar == std::string_view::npos ? std::string_view::npos : bar - pos);
        pos = bar == std::string_view::npos ? text.size() + 1 : bar + 1;
        // Skipped before the expect flags are looked at, so an empty item never uses up a waiting
        // argument: in "GUI_INSTALL_LIST||x" the argument is "x".
        if (item.empty()) continue;
        // Waiting arguments are taken before the command words are compared, so an argument
        // spelled like a command is not run as one. At most one flag is set, because a flag is
        // raised only when none is waiting.
        if (expectUpdatersPath) {
            expectUpdatersPath = false;
            LoadSoftwareUpdaters(links, item);
            continue;
        }
        if (expectRestoreName) {
            expectRestoreName = false;
            UnquarantineForDesktop(links, item);
            continue;
        }
        if (expectInstallKind) {
            expectInstallKind = false;
            InstallListForDesktop(links, item);
            continue;
        }
        MsLog(kSrc, kFn, QPX_LOG_DEBUG, "current_item: %s", std::string(item).c_str());
        if (item == "ENABLE_WHITELIST") {
            EnableWhitelist(links);
            command = item;
        } else if (item == "DISABLE_WHITELIST") {
            DisableWhitelist(links);
            command = item;
        } else if (item == "ENABLE_AUTO_UPDATE_WHITELIST") {
            Log("Start enable auto update whitelist.");
            links.installWindows.openDesktop();
            command = item;
            Reply(links, "ENABLE_AUTO_UPDATE_WHITELIST", false);
        } else if (item == "DISABLE_AUTO_UPDATE_WHITELIST") {
            Log("Start disable auto update whitelist.");
            links.installWindows.closeDesktop();
            command = item;
            Reply(links, "DISABLE_AUTO_UPDATE_WHITELIST", false);
        } else if (item == "DELETE_FROM_WHITELIST") {
            // The index is closed before the answer goes out, so the desktop hears 0 only once the
            // list is no longer loaded.
            CloseWhiteIndex(links);
            Reply(links, "DELETE_FROM_WHITELIST", false);
        } else if (item == "DELETE_FROM_WHITELIST_ALT") {
            Log("Start delete from alternate whitelist.");
            CloseAltIndex(links);
            Reply(links, "DELETE_FROM_WHITELIST_ALT", false);
        } else if (item == "DELETE_FROM_WHITELIST_COMPLETED") {
            // The reload functions return true on success while Reply wants a failure flag, hence
            // the negation here and in the other "_COMPLETED" branches.
            Reply(links, "DELETE_FROM_WHITELIST_COMPLETED", !ReloadWhiteAndAlt(links));
        } else if (item == "DELETE_FROM_WHITELIST_ALT_COMPLETED") {
            Log("Complete delete from whitelist.");
            Reply(links, "DELETE_FROM_WHITELIST_ALT_COMPLETED",
                  !ReloadAltIndex(links, /*emptyFileOk=*/true, /*missingFails=*/false));
        } else if (item == "GUI_RESTORE_QUARANTINED_FILE") {
            Log("Start restore quarantine file, which adds to alternate whitelist.");
            CloseAltIndex(links);
            Reply(links, "GUI_RESTORE_QUARANTINED_FILE", false);
        } else if (item == "GUI_RESTORE_QUARANTINED_FILE_COMPLETED") {
            Log("Complete restore quarantine file.");
            // Stricter than after a delete: a restore adds an entry to the alternate list, so an
            // empty or missing file now counts as a failure.
            Reply(links, "GUI_RESTORE_QUARANTINED_FILE_COMPLETED",
                  !ReloadAltIndex(links, /*emptyFileOk=*/false, /*missingFails=*/true));
        } else if (item == "LOAD_SOFTWARE_UPDATERS") {
            expectUpdatersPath = true;
        } else if (item == "GUI_UNQUARANTINE_FILE") {
            expectRestoreName = true;
        } else if (item == "GUI_INSTALL_LIST") {
            expectInstallKind = true;
        }
    }
    // The text ended before a path came, so the waiting command is answered as failed:
    // "LOAD_SOFTWARE_UPDATERS|" gets "LOAD_SOFTWARE_UPDATERS|1|".
    if (expectUpdatersPath) Reply(links, "LOAD_SOFTWARE_UPDATERS", true);
}
