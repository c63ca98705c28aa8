// KelvaraInstaller: shows the agreement, and on OK installs the package that
// lies beside it, writes the agreement, places the uninstaller, creates the
// shortcuts and starts the desktop program.
#include <QApplication>
#include <QCoreApplication>

#include "support/program_usage.h"
#include "setup/installer/installer_window.h"
#include "setup/message_box_prompter.h"
#include "platform/environment.h"

// Qt reads it on its own; the usage names it.
KELVARA_SETTING_READ_BY_LIBRARY("QT_QPA_PLATFORM");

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
