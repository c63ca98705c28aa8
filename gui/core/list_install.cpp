// Putting the desktop program's edit copies in place. A user who may write
// the installation directory renames the copy over the live list here; any
// other member of the desktop group leaves it in the drop folder, and the
// sentry checks it and installs it ("GUI_INSTALL_LIST|kind|"). Either way the
// exchange goes on as after a rename here: the programs reload the list.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

#include "gui/core/kelvara_comm.h"
#include "lists/live_rights.h"
#include "platform/unique_fd.h"
#include "support/ItQPX_Logging.h"

namespace kelvara::gui {

namespace {

using lists::DropKind;

struct Reload {
    const char* releaseWord;  // the answer that led to the install
    const char* command;
    KelvaraComm::Family family;
    const char* functionMS;
    const char* functionMB;
};

const Reload kReloads[] = {
    {"DELETE_FROM_WHITELIST", "DELETE_FROM_WHITELIST_COMPLETED|", KelvaraComm::Family::Reload,
     "DeleteFromMSWhitelistCompleted", "DeleteFromMBWhitelistCompleted"},
    {"DELETE_FROM_WHITELIST_ALT", "DELETE_FROM_WHITELIST_ALT_COMPLETED|", KelvaraComm::Family::Reload,
     "DeleteFromMSAltWhitelistCompleted", "DeleteFromMBAltWhitelistCompleted"},
    {"GUI_RESTORE_QUARANTINED_FILE", "GUI_RESTORE_QUARANTINED_FILE_COMPLETED|", KelvaraComm::Family::RestoreReload,
     "RestoreQuarantineMSAltWhitelistCompleted", "RestoreQuarantineMBAltWhitelistCompleted"},
};

const char* ReplaceFunction(DropKind kind) {
    return kind == DropKind::White ? "DeleteFromWhitelist" : "DeleteFromAltWhitelist";
}

}  // namespace

bool PutInPlace(const std::string& copy, const std::string& live) {
    // Root's copy would otherwise be root's 0640 and lock the members out.
    plat::UniqueFd fd(::open(copy.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.ok() && !lists::TakeLiveRights(AT_FDCWD, live, fd.get()))
        ItUpdateQPXLog("KelvaraComm", "PutInPlace", "Could not give the new file the live file's owner and mode.",
                       QPX_LOG_DEBUG);
    return std::rename(copy.c_str(), live.c_str()) == 0;
}

KelvaraComm::ListReplace KelvaraComm::ReplaceList(DropKind kind, const std::string& word) {
    const char* fn = ReplaceFunction(kind);
    const std::string& copy = kind == DropKind::White ? config_.whitelistNewPath : config_.altWhitelistNewPath;
    const std::string& live = kind == DropKind::White ? config_.whitelistPath : config_.altWhitelistPath;
    if (config_.installDirWritable) {
        // One atomic rename: the live list is never missing, and a failed
        // rename leaves the old one.
        const int renamed = PutInPlace(copy, live) ? 0 : -1;
        Log(fn, "Rename result is: [" + std::to_string(renamed) + "]");
        if (renamed == 0) return ListReplace::Replaced;
        const bool white = kind == DropKind::White;
        Log(fn, white ? "The new white list cannot be renamed to real white list.  This is an error."
                      : "The new white list cannot be renamed to real alternate white list.  This is an error.");
        Log(fn, white ? "Could not rename new white list file." : "Could not rename new alternate white list file.");
        return ListReplace::Failed;
    }
    std::lock_guard<std::recursive_mutex> lock(exchange_);
    pendingInstall_[kind] = word;
    if (Send(Peer::Sentry, std::string("GUI_INSTALL_LIST|") + lists::DropKindOf(kind).word + "|", fn) ==
        SendResult::Sent)
        return ListReplace::Asked;
    pendingInstall_.erase(kind);
    Log(fn, "The sentry, which installs the list for this user, cannot be asked.");
    ::unlink(copy.c_str());
    return ListReplace::Failed;
}

void KelvaraComm::ListInstalled(DropKind kind, const std::string& word, bool installed) {
    std::lock_guard<std::recursive_mutex> lock(exchange_);
    if (kind == DropKind::White) StoreLocalChecksumOf(config_.whitelistPath);
    if (!installed) Log(ReplaceFunction(kind), "The edited list was not put in place; the old one stays.");
    for (const Reload& r : kReloads) {
        if (word != r.releaseWord) continue;
        installFailed_[static_cast<int>(r.family)] = !installed;
        SendTracked(Peer::Sentry, r.command, r.family, r.functionMS);
        SendTracked(Peer::Blocker, r.command, r.family, r.functionMB);
    }
}

void KelvaraComm::InstallAnswered(DropKind kind, bool installed) {
    std::lock_guard<std::recursive_mutex> lock(exchange_);
    const auto it = pendingInstall_.find(kind);
    if (it == pendingInstall_.end()) {
        Log("ProcessMSData", "An install answer that was not asked for. Ignored.");
        return;
    }
    const std::string word = it->second;
    pendingInstall_.erase(it);
    if (kind == DropKind::Updaters)
        popups_.QueueMessagePopup(installed ? "Save authorized updaters completed successfully."
                                            : "Save authorized updaters failed to complete.");
    else
        ListInstalled(kind, word, installed);
}

}  // namespace kelvara::gui
