// KelvaraInstaller: shows the agreement, and on OK installs the package that
// lies beside it, writes the agreement, places the uninstaller, creates the
// shortcuts and starts the desktop program.
#include <QApplication>
#include <QCoreApplication>

#include "support/program_usage.h"
#include "setup/installer/installer_window.h"
#include "setup/message_box_prompter.h"

using namespace kelvara::setup;

class CKelvaraInstallerApp : public QApplication {
public:
    using QApplication::QApplication;
};

int main(int argc, char** argv) {
    // It takes no arguments, not even Qt's own switches: Qt is set through
    // its environment variables. Checked before Qt, which needs a display.
    static const kelvara::ProgramUsage usage{
        "KelvaraInstaller",
        "Installs Kelvara from the package Kelvara.deb beside it, after the end-user agreement.",
        "installs into /opt/Orvane/TallowmereAgent (below KELVARA_SYSROOT); KelvaraRemover and Kelvara.deb lie beside it. Needs root.",
        {},
        {{"KELVARA_SYSROOT", "private machine root (default /)"},
         {"KELVARA_PACKAGE_MANAGER", "package manager run instead of /usr/bin/dpkg"},
         {"HOME", "the desktop and menu folders for the shortcuts (XDG_DESKTOP_DIR, XDG_DATA_HOME)"}},
    };
    if (auto code = kelvara::HandleUsage(argc, argv, usage)) return *code;
    CKelvaraInstallerApp app(argc, argv);
    MessageBoxPrompter prompter(nullptr);
    CMainFrame frame(prompter, DefaultPause);
    frame.view()->SetInstallerDirectory(QCoreApplication::applicationDirPath().toStdString());
    frame.view()->OnInitialUpdate();
    frame.show();
    return app.exec();
}
