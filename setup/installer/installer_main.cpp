// KelvaraInstaller: shows the agreement, and on OK installs the package that
// lies beside it, writes the agreement, places the uninstaller, creates the
// shortcuts and starts the desktop program.
#include <QApplication>
#include <QCoreApplication>

#include <cstdio>
#include <cstring>

#include "support/program_usage.h"
#include "setup/installer/installer_window.h"
#include "setup/message_box_prompter.h"

using namespace kelvara::setup;

class CKelvaraInstallerApp : public QApplication {
public:
    using QApplication::QApplication;
};

int main(int argc, char** argv) {
    // Qt takes its own arguments; only a request for help is ours.
    if (argc > 1 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        static const kelvara::ProgramUsage usage{
            "KelvaraInstaller",
            "Installs Kelvara from the package Kelvara.deb beside it, after the end-user agreement.",
            "installs into /opt/Orvane/TallowmereAgent (below KELVARA_SYSROOT); KelvaraRemover and Kelvara.deb lie beside it. Needs root.",
            {},
            {
         {"KELVARA_SYSROOT", "private machine root (default /)"},
         {"KELVARA_PACKAGE_MANAGER", "package manager run instead of /usr/bin/dpkg"},
         {"HOME", "the desktop and menu folders for the shortcuts (XDG_DESKTOP_DIR, XDG_DATA_HOME)"}},
        };
        std::fputs(kelvara::UsageText(usage).c_str(), stdout);
        return 0;
    }
    CKelvaraInstallerApp app(argc, argv);
    MessageBoxPrompter prompter(nullptr);
    CMainFrame frame(prompter, DefaultPause);
    frame.view()->SetInstallerDirectory(QCoreApplication::applicationDirPath().toStdString());
    frame.view()->OnInitialUpdate();
    frame.show();
    return app.exec();
}
