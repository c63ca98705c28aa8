// What the installer and the uninstaller do, apart from their windows: the
// fixed places, stopping the running programs, the package, the shortcuts.
// Every outcome reaches the user through a Prompter (message boxes in the
// programs, a recorder in tests); the setup programs keep no log.
#pragma once

#include <functional>
#include <string>

namespace kelvara::setup {

inline constexpr const char* kInstallCaption = "Install Kelvara";
inline constexpr const char* kUninstallCaption = "Uninstall Kelvara";
inline constexpr const char* kPackageFile = "Kelvara.deb";
inline constexpr const char* kPackageName = "kelvara";  // what the uninstaller removes
inline constexpr const char* kRemoverProgram = "KelvaraRemover";
inline constexpr const char* kDesktopProgram = "Kelvara";

// The fixed folders, below the machine root ($KELVARA_SYSROOT).
std::string ProgramFolder();        // /opt/Orvane
std::string InstallationDirectory();  // /opt/Orvane/TallowmereAgent
std::string AgreementDocument();    // <installation directory>/agent_terms_of_agree.txt

class Prompter {
public:
    virtual ~Prompter() = default;
    virtual bool AskYesNo(const std::string& caption, const std::string& text) = 0;
    virtual void Inform(const std::string& caption, const std::string& text) = 0;
    virtual void Error(const std::string& caption, const std::string& text) = 0;
};

// Waits between the steps that stop programs (tests shorten them).
using Pause = std::function<void(unsigned milliseconds)>;
void DefaultPause(unsigned milliseconds);

// Ends the Device Watch, the Blocker, the sentry and the desktop program
// that run from the installation directory (exact image paths only).
void StopRunningPrograms(const Pause& pause);

struct ShortcutPlaces {
    std::string desktopLink;     // "<desktop>/Orvane Kelvara.desktop"
    std::string startMenu;       // "<programs>/Orvane Kelvara"
};
ShortcutPlaces FindShortcutPlaces();
// The link file names inside the start-menu folder, in the installer's order.
inline constexpr const char* kStartMenuLinks[] = {"Kelvara.desktop", "Terms Of Agreement.desktop",
                                                  "KelvaraRemover.desktop"};

enum class InstallOutcome { NotAgreed, Declined, PackageFailed, Installed };
// The installer's OK: `agreed` is the agreement radio's state; installerDir
// holds the package and the uninstaller.
InstallOutcome RunInstallSequence(bool agreed, const std::string& installerDir, const std::string& agreementText,
                                  Prompter& prompter, const Pause& pause);

// The uninstaller's Yes: every step runs whatever the one before did. Of
// the program folder it removes only what the package, the system and the
// installer put there.
// selfPath is the running program (its copy in the system folder stays).
void RunUninstallSequence(const std::string& selfPath, Prompter& prompter, const Pause& pause);

}  // namespace kelvara::setup
