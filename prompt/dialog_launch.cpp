/*
 * Finds the desktop user, resolves their account and environment, starts this same program again
 * as the dialog process and turns its exit code into the answer. The call blocks until the dialog
 * ends, with no time limit of its own. When no session, account or child process can be had, the
 * reason is logged and the answer is None.
 */
#include "prompt/dialog_launch.h"

#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "platform/error_text.h"
#include "platform/process.h"
#include "prompt/desktop_session.h"
#include "support/ItQPX_Logging.h"

namespace kelvara::prompt {
namespace {

void Log(const std::string& text, int level) { ItUpdateQPXLog("askuser", "main", text.c_str(), level); }

}  // namespace

PromptAnswer AskDesktopUser(const PromptSettings& settings) {
    const auto session = FindDesktopSession(settings);
    if (!session) {
        Log("No graphical session to show the message box in.", QPX_LOG_ERROR);
        return PromptAnswer::None;
    }
    const auto account = ResolveDialogAccount(*session, settings);
    if (!account) {
        Log("Unknown desktop user: " + session->user, QPX_LOG_ERROR);
        return PromptAnswer::None;
    }
    plat::SpawnOptions o;
    o.workingDirectory = "/";
    // With inheritance off, the list from ResolveDialogAccount is all the child gets; nothing of
    // the agent's own environment leaks into the user's process.
    o.inheritEnvironment = false;
    o.environment = account->environment;
    // Only root can change account; run as ourselves when we are that user already.
    if (geteuid() == 0 || account->credentials.uid != geteuid()) o.runAs = account->credentials;
    // The user's process gets none of our descriptors, not even our output.
    const int devNull = open("/dev/null", O_RDWR | O_CLOEXEC);
    o.stdinFd = o.stdoutFd = o.stderrFd = devNull;
    plat::ChildProcess dialog = plat::Spawn({settings.selfPath, std::string(kDialogArgument)}, o);
    if (devNull >= 0) close(devNull);
    if (!dialog.valid()) {
        Log("The message box could not be started for " + session->user + ": " + plat::ErrorText(plat::GetLastError()),
            QPX_LOG_ERROR);
        return PromptAnswer::None;
    }
    if (dialog.Wait(plat::INFINITE) != plat::WAIT_OBJECT_0) return PromptAnswer::None;
    // Exit code 6 comes back as Yes, 7 as No and 2 as Cancel; a code outside these, such as 1,
    // becomes None.
    return AnswerFromExitCode(dialog.exitCode());
}

}  // namespace kelvara::prompt
