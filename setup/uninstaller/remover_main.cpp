// KelvaraRemover: asks, then stops the programs, purges the package, removes the
// shortcuts, the installer's files and the service host's logs.
#include <QApplication>
#include <QCoreApplication>

#include "support/program_usage.h"
#include "setup/message_box_prompter.h"
#include "setup/uninstaller/remover_dialog.h"
#include "platform/environment.h"

// Qt reads it on its own; the usage names it.
KELVARA_SETTING_READ_BY_LIBRARY("QT_QPA_PLATFORM");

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
    };
    if (auto code = kelvara::HandleUsage(argc, argv, usage)) return *code;
    CKelvaraRemoverApp app(argc, argv);
    MessageBoxPrompter prompter(nullptr);
    CKelvaraRemoverDlg dialog(QCoreApplication::applicationFilePath().toStdString(), prompter, DefaultPause);
    dialog.exec();
    return 0;
}
