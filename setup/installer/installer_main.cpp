// KelvaraInstaller: shows the agreement, and on OK installs the package that
// lies beside it, writes the agreement, places the uninstaller, creates the
// shortcuts and starts the desktop program.
#include <QApplication>
#include <QCoreApplication>

#include "setup/installer/installer_window.h"
#include "setup/message_box_prompter.h"

using namespace kelvara::setup;

class CKelvaraInstallerApp : public QApplication {
public:
    using QApplication::QApplication;
};

int main(int argc, char** argv) {
    CKelvaraInstallerApp app(argc, argv);
    MessageBoxPrompter prompter(nullptr);
    CMainFrame frame(prompter, DefaultPause);
    frame.view()->SetInstallerDirectory(QCoreApplication::applicationDirPath().toStdString());
    frame.view()->OnInitialUpdate();
    frame.show();
    return app.exec();
}
