// KelvaraRemover: asks, then stops the programs, purges the package, removes the
// shortcuts, the installer's files and the service host's logs.
#include <QApplication>
#include <QCoreApplication>

#include "support/program_usage.h"
#include "setup/message_box_prompter.h"
#include "setup/uninstaller/remover_dialog.h"

using namespace kelvara::setup;

class CKelvaraRemoverApp : public QApplication {
public:
    using QApplication::QApplication;
};

int main(int argc, char** argv) {
    // It takes no arguments, not even Qt's own switches: Qt is set through
    // its environment variables. Checked before Qt, which needs a display.
    static const kelvara::ProgramUsage usage{
        "KelvaraRemover",
        "Removes Kelvara: the package (purged), the shortcuts, the installer's files and the service host's logs.",
        "removes the emptied folders of /opt/Orvane (below KELVARA_SYSROOT). Needs root.",
        {},
        {{"KELVARA_SYSROOT", "private machine root (default /)"},
         {"KELVARA_PACKAGE_MANAGER", "package manager run instead of /usr/bin/dpkg"},
         {"HOME", "the desktop and menu folders of the shortcuts (XDG_DESKTOP_DIR, XDG_DATA_HOME)"}},
    };
    if (auto code = kelvara::HandleUsage(argc, argv, usage)) return *code;
    CKelvaraRemoverApp app(argc, argv);
    MessageBoxPrompter prompter(nullptr);
    CKelvaraRemoverDlg dialog(QCoreApplication::applicationFilePath().toStdString(), prompter, DefaultPause);
    dialog.exec();
    return 0;
}
