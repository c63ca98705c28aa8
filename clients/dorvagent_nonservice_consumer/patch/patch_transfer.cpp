/*
 * Takes a patch from the server's answer to the finished deployment. A GetPatch answer with
 * response and download type 0 opens an empty file, SavePatchFile appends each raw piece and
 * acknowledges it, and a later answer leads to CompleteDeployment, which checks the file, runs it,
 * reports the outcome and takes the schedule off the list. The transfer fields and the awaited
 * request in Patch() link these steps. Other server messages stay held until a deployment ends
 * without a further request, and FailStalledTransfer ends one that has gone silent.
 */
#include "clients/dorvagent_nonservice_consumer/patch/patch_transfer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdint>

#include "clients/dorvagent_nonservice_consumer/agent_log.h"
#include "clients/dorvagent_nonservice_consumer/links/component_commands.h"
#include "clients/dorvagent_nonservice_consumer/server/component_reports.h"
#include "clients/dorvagent_nonservice_consumer/patch/install_switches.h"
#include "clients/dorvagent_nonservice_consumer/patch/patch_deployment.h"
#include "clients/dorvagent_nonservice_consumer/patch/schedule_messages.h"
#include "clients/dorvagent_nonservice_consumer/server/server_dispatch.h"
#include "clients/dorvagent_nonservice_consumer/server/server_publish.h"
#include "clients/dorvagent_nonservice_consumer/server/server_session.h"
#include "channels/timestamp.h"
#include "platform/clock.h"
#include "platform/process.h"
#include "platform/shell.h"
#include "support/Shautil.h"

namespace kelvara::agent {

namespace {

// The result of a deployment the user refused.
constexpr int kUserRefused = 4;

std::string Node() { return std::to_string(Session().nodeId.load()); }
// Reads the sequence number without advancing it, so several messages of one deployment can carry
// the same number; NextSeq draws a new one.
long CurrentSeq() { return static_cast<long>(Session().internalSequence.load()); }
long NextSeq() { return static_cast<long>(Session().NextSequence()); }

void Publish(const char* fn, const std::string& text) {
    AgentLog(fn, "g_Response is: [" + text + "]");
    PublishMessage(PubTopic::Control, text);
}

// Lets the held server messages through once the current dispatch ends.
void ReleaseHold() {
    // With nothing awaited, FailStalledTransfer has no request left to time out.
    Patch().awaited.reset();
    ServerDispatcher().EndHold();
}

std::string PatchPath(const std::string& name) { return PatchFolder() + name; }

// The patch folder is a directory of the agent's own user that nobody else
// may enter, so the file that is checked is the file that runs.
bool PreparePatchFolder() {
    std::string dir = PatchFolder();
    // The trailing "/" has to go: with it, lstat would follow a symbolic link named temp and
    // describe its target instead of the link.
    dir.pop_back();
    struct stat st {};
    int rc = 0;
    if (::lstat(dir.c_str(), &st) != 0) {
        AgentLog("GetPatch", "File temp does not exists.");
        rc = ::mkdir(dir.c_str(), 0700);
    } else if (!S_ISDIR(st.st_mode)) {
        AgentLog("GetPatch", "File temp is not a directory.");
        rc = -1;
    }
    AgentLog("GetPatch", "localMakeDirRet is: [" + std::to_string(rc) + "]");
    // The second lstat fills st for a folder that was just created and looks again at one that was
    // there before, so type and owner are tested on the present state in both cases.
    if (rc != 0 || ::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
        AgentLog("GetPatch", dir + " is not a folder of the agent's own.", QPX_LOG_ERROR);
        return false;
    }
    if ((st.st_mode & 07777) != 0700) ::chmod(dir.c_str(), 0700);
    return true;
}

void DeletePatchFile(const std::string& name) {
    AgentLog("GetPatch", "Calling FileDeleteRC = file_delete(FileDeletion);");
    // The name test keeps the unlink inside the patch folder, also for callers that have not
    // tested the schedule's name themselves.
    if (IsPlainFileName(name)) ::unlink(PatchPath(name).c_str());
}

// The checksum text of the patch file by the schedule's type; empty when the
// file cannot be read or the type is unknown, which never matches.
std::string PatchChecksum(const Schedule& s) {
    const std::string path = PatchPath(s.softwareFilename);
    if (s.checksumType == kChecksumMd5) {
        char md5[33];
        const int rc = MD5FileText(path.c_str(), md5);
        AgentLog("GetPatch", std::string("g_Md5Value is ") + md5);
        return rc == 0 ? std::string(md5) : std::string();
    }
    if (s.checksumType == kChecksumSha1) {
        std::uint32_t digest[5] = {0, 0, 0, 0, 0};
        const int rc = SHA1File(path.c_str(), digest);
        char text[41];
        FormatChecksumText(digest, text);
        AgentLog("GetPatch", std::string("SHA1 Checksum is ") + text);
        return rc == 0 ? std::string(text) : std::string();
    }
    AgentLog("GetPatch", "Invalid ChecksumType!");
    return {};
}

// Debian's rule: lower-case letters, digits, "+", "-" and ".", at least two
// characters, starting with a letter or digit.
bool IsDebianPackageName(const std::string& name) {
    if (name.size() < 2 || !(std::islower(static_cast<unsigned char>(name[0])) ||
                             std::isdigit(static_cast<unsigned char>(name[0]))))
        return false;
    for (const char c : name)
        if (!(std::islower(static_cast<unsigned char>(c)) || std::isdigit(static_cast<unsigned char>(c)) || c == '+' ||
              c == '-' || c == '.'))
            return false;
    return true;
}

// Only s is lowered, so tail must be given in lower case.
bool EndsWithNoCase(const std::string& s, const std::string& tail) {
    if (s.size() < tail.size()) return false;
    for (std::size_t i = 0; i < tail.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(s[s.size() - tail.size() + i])) != tail[i]) return false;
    return true;
}

// Phase 0 reports the opening of the window and phase 1 its closing; installFlag is 1 for an
// installation and 0 for a removal. Each call draws a new sequence number.
void SendWindowMessage(int installFlag, const Schedule& s, int phase) {
    Publish("GetPatch", "66|" + std::to_string(NextSeq()) + "|" + Node() + "|" + std::to_string(installFlag) + "|" +
                            std::to_string(s.scheduledUpdateId) + "|" + std::to_string(s.availabledUpdateId) + "|" +
                            std::to_string(phase) + "|" + LocalTimestamp());
}

// Runs the installer inside an automatic list update window; its exit code,
// or -1 when it could not be started.
int RunInstallation(const Schedule& s) {
    const PatchConfig& cfg = GetPatchConfig();
    PatchState& p = Patch();
    bool uninstall = false;
    const std::string path = PatchPath(s.softwareFilename);
    const InstallCommand cmd = BuildInstallCommand(path, s.softwareFilename, s.cmdLineArgs, &uninstall);
    AgentLog("GetPatch", "localUninstallFlag is [" + std::to_string(uninstall ? 1 : 0) + "]");
    std::string shown = cmd.package ? "dpkg" : "";
    for (const std::string& a : cmd.argv) shown += (shown.empty() ? "" : " ") + a;
    AgentLog("GetPatch", "system(" + shown + ");");
    // Happens for a package removal whose file name gives no valid package name. Returning here,
    // before the reports are held and the window opens, leaves nothing to undo.
    if (cmd.argv.empty()) {
        AgentLog("GetPatch", s.softwareFilename + " names no package to remove.", QPX_LOG_ERROR);
        return -1;
    }

    // Stays set until the window has closed again. Every path from here on must reach the line
    // that sets it back to 0, so do not add an early return in between.
    g_HoldAllMSMessages = 1;
    plat::Sleep(cfg.timings.beforeReportsMs);
    ProcessAllMalwareBufferMessages();
    // With autoUpdateWhitelist at 0 no window is opened or announced. Otherwise the default pauses
    // add up to about 8 seconds (1000 + 2000 + 3000 + 2000 ms) on top of the installer's own time,
    // all of it on the main thread.
    if (p.autoUpdateWhitelist) {
        p.autoUpdateWhitelistInProgress = 1;
        SendAutoUpdateWhitelistToZezizavAzorov(p.autoUpdateWhitelist);
        SendAutoUpdateWhitelistToMalwareBlocker(p.autoUpdateWhitelist);
        plat::Sleep(cfg.timings.afterWindowOpenMs);
        SendWindowMessage(uninstall ? 0 : 1, s, 0);
        plat::Sleep(1);
    }
    int result = -1;
    if (cmd.package) {
        result = plat::RunPackageManager(cmd.argv);
    } else {
        ::chmod(path.c_str(), 0700);  // received data carries no mode of its own
        plat::SpawnOptions o;
        o.workingDirectory = PatchFolder();
        result = plat::RunInstaller(cmd.argv, o);
        if (result == -1) AgentLog("GetPatch", path + " failed to start.", QPX_LOG_ERROR);
    }
    // Runs whatever the installer's result was, so a failed installation also closes the window.
    // The value 2 tells both programs of the closing.
    if (p.autoUpdateWhitelist) {
        plat::Sleep(cfg.timings.beforeWindowCloseMs);
        SendAutoUpdateWhitelistToZezizavAzorov(2);
        SendAutoUpdateWhitelistToMalwareBlocker(2);
        plat::Sleep(cfg.timings.afterWindowCloseMs);
        SendWindowMessage(uninstall ? 0 : 1, s, 1);
    }
    g_HoldAllMSMessages = 0;
    return result;
}

// The completion of a deployment (one for every request type). Returns true
// when a run went on with another patch request.
bool CompleteDeployment(int requestType, int responseType, int downloadType, std::int32_t id) {
    constexpr const char* fn = "GetPatch";
    PatchState& p = Patch();
    AgentLog(fn, "inResponseType is: [" + std::to_string(responseType) + "]");
    AgentLog(fn, "inDownloadType is: [" + std::to_string(downloadType) + "]");
    AgentLog(fn, "inScheduledUpdateId is: [" + std::to_string(id) + "]");
    // Kept for the final "6|" message, since the status and window messages sent in between may
    // advance the counter.
    const long seqAtStart = CurrentSeq();
    // The id must be in the list: the iterator is used without a test, and both callers look the
    // id up first.
    auto it = p.schedules.Find(id);
    ScheduleList::Iterator next;
    Schedule s;
    // Take hands over the schedule and sets next to where a run goes on. Each branch below calls
    // this exactly once and reads only s afterwards, never the iterator.
    const auto takeOut = [&] { s = p.schedules.Take(it, &next); };

    // A failed start has stored no data, so the patch folder is left alone. The next branch, a
    // failed end, also deletes the partly received file.
    if (responseType == 1 && downloadType == 0) {
        AgentLog(fn, "No GetPatch because ReturnCode is: [-1]");
        SendScheduleStatus(*it, NextSeq(), 5, "6000");
        takeOut();
    } else if (responseType == 1) {
        SendScheduleStatus(*it, NextSeq(), 5, "6000");
        takeOut();
        DeletePatchFile(s.softwareFilename);
    } else if (!IsPlainFileName(it->softwareFilename)) {
        // The schedule's own file name is what gets checked and run, while the pieces were stored
        // under the name in the server's answer. The two must agree for the checksum to be taken
        // over the received data.
        AgentLog(fn, "The schedule's file name is not a plain file name: refused.", QPX_LOG_ERROR);
        SendScheduleStatus(*it, CurrentSeq(), 3, "6001");
        takeOut();
    } else if (!PreparePatchFolder()) {
        // Whoever owns the folder could swap the file between check and run.
        AgentLog(fn, "The patch is neither checked nor run outside a folder of the agent's own.", QPX_LOG_ERROR);
        SendScheduleStatus(*it, CurrentSeq(), 3, "6001");
        takeOut();
    } else {
        AgentLog(fn, "GetPatch(" + it->softwareFilename + ");");
        Publish(fn, "7|" + std::to_string(CurrentSeq()) + "|" + Node() + "|" + std::to_string(it->groupId) + "|" +
                        std::to_string(it->scheduledUpdateId) + "|-9999|9|" + std::to_string(CurrentSeq()) + "|" +
                        Node() + "|" + std::to_string(it->groupId) + "|" + std::to_string(it->scheduledUpdateId));
        const std::string sum = PatchChecksum(*it);
        // The test for empty matters: without it, an unreadable file would match a schedule that
        // has no checksum value. The comparison is exact, letter case included.
        const bool valid = !sum.empty() && sum == it->checksumValue;
        AgentLog(fn, valid ? "ChecksumIsValid = TRUE;" : "ChecksumIsValid = FALSE;");
        if (!valid) {
            SendScheduleStatus(*it, CurrentSeq(), 6, "6000");
            takeOut();
            DeletePatchFile(s.softwareFilename);
        } else {
            // A download-only schedule skips prompt and installer, keeps result 0 and so takes the
            // success path, where it is reported with 9 and its file stays in the folder.
            const bool downloadOnly = CheckForDownloadOnly(it->cmdLineArgs);
            int result = 0;
            if (!downloadOnly) {
                // Looks at the schedule's original arguments. The quiet switch that
                // BuildInstallCommand adds later has no influence here: without it in the schedule
                // the user is asked, yet the installer still runs quietly.
                const bool goAhead = !CheckForInteractive(it->cmdLineArgs) || BeginInteractive(GetPatchConfig().prompt);
                AgentLog(fn, "localContinueInteractive is: [" + std::to_string(goAhead ? 1 : 0) + "]");
                result = goAhead ? RunInstallation(*it) : kUserRefused;
            }
            AgentLog(fn, "SystemResults is: " + std::to_string(result));
            // Any other result, such as -1 for an installer that did not start or kUserRefused, is
            // reported as status 3.
            if (result == 0 || result == plat::kExitSuccessRestartRequired) {
                if (requestType == kRequestInsert && it->groupId > 0) {
                    SendScheduleStatus(*it, CurrentSeq(), downloadOnly ? 9 : 4, "6000");
                    plat::Sleep(GetPatchConfig().timings.groupStatusPauseMs);
                }
                AgentLog(fn, "DELETE_SCHEDULE_FROM_DATABASE");
                // The id goes out negated, 17 as -17. It is widened to long before the sign
                // changes.
                Publish(fn, "6|" + std::to_string(seqAtStart) + "|1|" + std::to_string(-static_cast<long>(id)) + "|" +
                                std::to_string(it->groupId) + "|4|" + Node() + "|" +
                                std::to_string(it->availabledUpdateId) + "|" + (downloadOnly ? "9" : "0") + "|0|" +
                                it->dateScheduled + "|" + std::to_string(it->updateOrder));
            } else {
                AgentLog(fn, "MODIFY_SCHEDULED_AGENTS_SOFTWARE because SystemResults = [" + std::to_string(result) +
                                 "]!");
                SendScheduleStatus(*it, CurrentSeq(), 3, "6001");
            }
            // Must follow the messages above, which still read the schedule through the iterator.
            takeOut();
            if (!downloadOnly) DeletePatchFile(s.softwareFilename);
        }
    }

    // Only a run over the stored schedules can go on with another request; then the caller keeps
    // the hold. A perform request also resets the run cursor before the agent's status returns to
    // Ok.
    switch (requestType) {
    case kRequestRun:
        return ContinueScheduleRun(next);
    case kRequestPerform:
        p.cursor.Reset();
        [[fallthrough]];
    default:
        UpdateAgentStatus(Session().nodeId, AgentStatus::Ok);
        return false;
    }
}

// An empty file name marks the transfer as closed, so SavePatchFile drops pieces that arrive late.
// The awaited request and the file itself are not touched.
void ClearTransfer() {
    PatchState& p = Patch();
    p.currentPatchSoftwareFilename.clear();
    p.currentPatchScheduledUpdateId = 0;
    p.currentMessageQueueId = 0;
}

}  // namespace

InstallCommand BuildInstallCommand(const std::string& patchPath, const std::string& fileName,
                                   const std::string& cmdLineArgs, bool* uninstall) {
    // The quiet switch is added first and the uninstall switch then cut out of the text, to be put
    // back as a plain word right after the path. Arguments "   /uninstall   " for a file that is
    // no package therefore give the path, /uninstall, /quiet.
    std::string args = ForceQuietInstall(cmdLineArgs);
    std::string uninstallSwitch;
    *uninstall = CheckForUninstall(args, &uninstallSwitch);
    InstallCommand cmd;
    if (EndsWithNoCase(fileName, ".deb")) {
        // A package goes to the package manager, which takes no installer
        // switches; a removal names the package (the file name up to "_").
        // "--" ends dpkg's options, and a name that is no package name (one
        // starting with "-" among them) gives no command at all.
        cmd.package = true;
        // Removing tool_1.2_amd64.deb gives -r -- tool. A name without "_" is used whole. When the
        // name is refused argv stays empty, which RunInstallation reports as -1.
        if (!*uninstall) {
            cmd.argv = {"-i", "--", patchPath};
        } else if (const std::string name = fileName.substr(0, fileName.find('_')); IsDebianPackageName(name)) {
            cmd.argv = {"-r", "--", name};
        }
        return cmd;
    }
    cmd.argv = {patchPath};
    if (*uninstall) cmd.argv.push_back(kUninstallWord);
    for (std::string& a : SplitArguments(args)) cmd.argv.push_back(std::move(a));
    return cmd;
}

void GetPatch(const ServerMessage& m) {
    constexpr const char* fn = "GetPatch";
    PatchState& p = Patch();
    AgentLog(fn, "LocalMessage strlen is: [" + std::to_string(m.text().size()) + "]");
    AgentLog(fn, "LocalMessage = [" + m.text() + "]");
    const auto responseType = m.Int(2), requestType = m.Int(4), queueId = m.Int(5), id = m.Int(6),
               downloadType = m.Int(9);
    // Field 9 is the last one read, hence at least ten fields. All five numbers must parse before
    // any of them is used.
    if (m.count() < 10 || !responseType || !requestType || !queueId || !id || !downloadType) {
        AgentLog(fn, "Malformed GET_PATCH answer refused.", QPX_LOG_ERROR);
        // While a patch is awaited the hold stays: the held messages wait for
        // the transfer's real end (or its stall time-out), never for a stray
        // answer.
        if (!p.awaited) ReleaseHold();
        return;
    }
    const std::string name(m.Field(8));
    AgentLog(fn, "ResponseType is: [" + std::to_string(*responseType) + "]");
    AgentLog(fn, "RequestType is: [" + std::to_string(*requestType) + "]");
    AgentLog(fn, "QueueId is: [" + std::to_string(*queueId) + "]");
    AgentLog(fn, "ScheduledUpdateId is: [" + std::to_string(*id) + "]");
    AgentLog(fn, "SoftwareFilePath = [" + std::string(m.Field(7)) + "]");
    AgentLog(fn, "SoftwareFilename = [" + name + "]");
    AgentLog(fn, "DownloadType is: [" + std::to_string(*downloadType) + "]");
    if (p.schedules.count() <= 0) {
        ReleaseHold();
        AgentLog(fn, "g_ScheduleListCounter <= 0!!", QPX_LOG_ERROR);
        AgentLog(fn, "Processing ERROR detected!", QPX_LOG_ERROR);
        return;
    }
    // From here on the schedule is known to exist, which the later lookups and CompleteDeployment
    // rely on when they use the iterator directly.
    if (p.schedules.Find(*id) == p.schedules.end()) {
        ReleaseHold();
        AgentLog(fn, "Schedule NOT Found!", QPX_LOG_ERROR);
        AgentLog(fn, "Processing ERROR detected!", QPX_LOG_ERROR);
        return;
    }
    // An answer counts as activity just as data does, so it restarts the stall time.
    if (p.awaited) p.awaited->lastActivity = std::chrono::steady_clock::now();
    bool anotherSent = false;
    // Response 0 with download type 0 announces that the data will follow; every other combination
    // ends a deployment.
    if (*responseType == 0 && *downloadType == 0) {
        if (!IsPlainFileName(name)) {
            // Nothing is received under a name that is no plain file name:
            // the deployment fails and the held messages go on.
            AgentLog(fn, name.empty() ? "File name does not exist!" : "The file name is not a plain file name.",
                     QPX_LOG_ERROR);
            AgentLog(fn, "Processing ERROR detected!", QPX_LOG_ERROR);
            ClearTransfer();
            auto it = p.schedules.Find(*id);
            SendScheduleStatus(*it, CurrentSeq(), 3, "6001");
            ScheduleList::Iterator next;
            p.schedules.Take(it, &next);
            anotherSent = *requestType == kRequestRun ? ContinueScheduleRun(next) : false;
            if (*requestType == kRequestPerform) p.cursor.Reset();
            if (*requestType != kRequestRun) UpdateAgentStatus(Session().nodeId, AgentStatus::Ok);
        } else {
            p.currentMessageQueueId = static_cast<std::int32_t>(*queueId);
            p.currentPatchScheduledUpdateId = static_cast<std::int32_t>(*id);
            p.currentPatchSoftwareFilename = name;
            const std::string path = PatchPath(name);
            // O_TRUNC empties a leftover of an earlier transfer, which the appending writes would
            // otherwise extend, and O_NOFOLLOW refuses a symbolic link in the file's place. A
            // failure is only logged here: the transfer goes on, and CompleteDeployment decides
            // the outcome.
            const int fd = PreparePatchFolder()
                               ? ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600)
                               : -1;
            if (fd >= 0) {
                ::close(fd);
                AgentLog(fn, path + "  opened for writing.");
            } else {
                AgentLog(fn, path + " can't be opened for writing.", QPX_LOG_ERROR);
            }
            return;  // the data follow; the hold stays
        }
    } else {
        switch (*requestType) {
        case kRequestRun:
        case kRequestInsert:
        case kRequestUpdate:
        case kRequestPerform:
            anotherSent = CompleteDeployment(*requestType, *responseType, *downloadType, static_cast<std::int32_t>(*id));
            // A failed start opened no transfer, so the fields stay as they are. After any other
            // ending they are emptied.
            if (!(*responseType != 0 && *downloadType == 0)) ClearTransfer();
            break;
        // An unknown request type is only logged. The schedule stays in the list, and the hold is
        // released below.
        default:
            AgentLog(fn, *responseType != 0 ? (*downloadType == 0 ? "default failed start" : "default failed end")
                                            : "default successful end");
            break;
        }
    }
    AgentLog(fn, "AnotherMessageSent is: [" + std::to_string(anotherSent ? 1 : 0) + "]");
    // When a run has sent its next request, the hold continues until that one is answered.
    if (!anotherSent) ReleaseHold();
}

void SavePatchFile(const unsigned char* data, std::size_t length) {
    constexpr const char* fn = "SavePatchFile";
    PatchState& p = Patch();
    AgentLog(fn, "inDataSize is: [" + std::to_string(length) + "]");
    if (!p.currentPatchSoftwareFilename.empty()) {
        if (p.awaited) p.awaited->lastActivity = std::chrono::steady_clock::now();
        const std::string path = PatchPath(p.currentPatchSoftwareFilename);
        // Without O_CREAT a piece can only extend the file that GetPatch made. Pieces carry no
        // position and are appended, so they must arrive in order.
        const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
        if (fd >= 0) {
            AgentLog(fn, path + "  opened for writing.");
            std::size_t done = 0;
            // A write may take less than it was given: of 1000 bytes it may store 600, and the
            // next turn then writes 400 from data + 600. An error ends the loop and leaves the
            // file short, which the checksum later shows.
            while (done < length) {
                const ssize_t n = ::write(fd, data + done, length - done);
                if (n <= 0) break;
                done += static_cast<std::size_t>(n);
            }
            ::close(fd);
            AgentLog(fn, "localNumItemsWritten is: [" + std::to_string(done == length ? 1 : 0) + "]");
        } else {
            AgentLog(fn, path + " can't be opened for writing.", QPX_LOG_ERROR);
        }
    } else {
        AgentLog(fn, "File name does not exist!", QPX_LOG_ERROR);
        AgentLog(fn, "Processing ERROR detected!", QPX_LOG_ERROR);
    }
    // Sent for every piece, even one that was dropped or not fully written, so this
    // acknowledgement says nothing about the file's state.
    Publish(fn, "48|" + std::to_string(NextSeq()) + "|" + Node());
}

bool FailStalledTransfer() {
    PatchState& p = Patch();
    if (!p.awaited) return false;
    const auto silent = std::chrono::steady_clock::now() - p.awaited->lastActivity;
    // By default five minutes (300000 ms) without an answer or a piece. The steady clock keeps
    // changes of the system time out of this measure.
    if (silent < std::chrono::milliseconds(GetPatchConfig().timings.transferStallMs)) return false;
    AgentLog("GetPatch", "The patch transfer stalled; the deployment ends.", QPX_LOG_ERROR);
    // Copied because completing the deployment may replace the awaited request with the next one
    // of a run.
    const PatchRequest r = *p.awaited;
    bool anotherSent = false;
    // The schedule may have left the list while the data was awaited; then only the transfer and
    // the hold are ended. Otherwise the arguments 1, 1 stand for a failed end: status 5 is sent
    // and the partial file deleted.
    if (p.schedules.Find(r.scheduledUpdateId) != p.schedules.end())
        anotherSent = CompleteDeployment(r.requestType, 1, 1, r.scheduledUpdateId);
    ClearTransfer();
    if (!anotherSent) ReleaseHold();
    return true;
}

}  // namespace kelvara::agent
