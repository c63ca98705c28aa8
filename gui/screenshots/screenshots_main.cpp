// Pictures of the desktop program at work: run in the installation directory
// of a running system (take_screenshots.sh starts the demo for it), it links
// to the agent and the protection programs there and saves a picture of each
// view, dialog and box into the output folder:
//   kelvara_screenshots <output folder>
// Exit code 0 when every picture was taken, 1 otherwise (the missing ones
// are named on standard error).
#include <unistd.h>

#include <QApplication>
#include <QIcon>
#include <QDir>
#include <QMessageBox>
#include <QPixmap>
#include <QTimer>
#include <QTreeWidget>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "gui/core/desktop_access.h"
#include "gui/form_view.h"
#include "gui/kelvara_app.h"
#include "gui/message_box.h"
#include "gui/quarantine_view.h"
#include "gui/software_updaters.h"
#include "gui/status_view.h"

using namespace kelvara::gui;

namespace {

QString g_out;
QString g_nextBox;  // the name of the next box's picture
int g_missing = 0;

void Settle() {
    for (int i = 0; i < 20; ++i) {
        QCoreApplication::processEvents();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

bool Save(QWidget* w, const QString& name) {
    Settle();
    // The outsider's box is pictured as that user; the folder is root's.
    const uid_t user = ::geteuid();
    if (user != 0 && ::seteuid(0) != 0) return false;
    const bool saved = w && w->grab().save(g_out + "/" + name + ".png");
    if (user != 0 && ::seteuid(user) != 0) return false;
    if (!saved) {
        std::fprintf(stderr, "kelvara_screenshots: no picture of %s\n", name.toUtf8().constData());
        ++g_missing;
    }
    return saved;
}

// Waits up to a minute for fn while the window stays live.
bool WaitFor(const std::function<bool()>& fn, const char* what) {
    for (int i = 0; i < 6000 && !fn(); ++i) {
        QCoreApplication::processEvents();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (fn()) return true;
    std::fprintf(stderr, "kelvara_screenshots: gave up waiting for %s\n", what);
    return false;
}

// Every box is shown as the program shows it, pictured and then answered.
QMessageBox::StandardButton ShootBox(const QString& text, QMessageBox::Icon icon) {
    const QMessageBox::StandardButtons buttons =
        icon == QMessageBox::Question ? QMessageBox::Yes | QMessageBox::No : QMessageBox::Ok;
    QMessageBox box(icon, QStringLiteral("Kelvara"), text, buttons);
    box.show();
    Save(&box, g_nextBox.isEmpty() ? QStringLiteral("box") : g_nextBox);
    g_nextBox.clear();
    return QMessageBox::No;
}

// Pictures the modal dialog that `open` shows, then closes it.
void ShootDialog(const QString& name, const std::function<void()>& open) {
    QTimer user;
    QObject::connect(&user, &QTimer::timeout, [&] {
        QWidget* dialog = QApplication::activeModalWidget();
        if (!dialog) return;
        user.stop();
        Save(dialog, name);
        dialog->close();
    });
    user.start(50);
    open();
}

void Switch(CKelvaraApp& app, int command) {
    app.OnCommand(command);
    Settle();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    g_out = argv[1];
    QDir().mkpath(g_out);
    QApplication qapp(argc, argv);
    QApplication::setApplicationName("Kelvara");
    QApplication::setWindowIcon(QIcon(":/kelvara.png"));
    const auto config = GuiConfigFromCurrentDirectory();
    if (!config) return 1;
    SetBoxAnswerer(ShootBox);

    // A user outside the desktop group, as "nobody" would start it.
    if (::geteuid() == 0 && ::seteuid(65534) == 0) {
        CKelvaraApp outsider(*config);
        g_nextBox = "nonmember_box";
        outsider.InitInstance(false);
        outsider.ExitInstance();
        if (::seteuid(0) != 0) return 1;
    }

    CKelvaraApp app(*config);
    if (!app.InitInstance()) return 1;
    SharedState& s = app.comm().state();
    WaitFor([&] { return s.connectedAgent.Get() && s.connectedMS.Get() && s.connectedMB.Get(); },
            "the links to the agent and the protection programs");
    WaitFor([&] { return app.m_pStatusView != nullptr; }, "the status view");
    if (app.m_pStatusView) app.m_pStatusView->RefreshList();
    Save(app.mainFrame(), "status");

    {
        CKelvaraApp second(*config);
        g_nextBox = "already_running_box";
        second.InitInstance(false);
    }

    Switch(app, ID_EDIT_QUARANTINE);
    Save(app.mainFrame(), "quarantine");

    Switch(app, ID_DELETE_FROM_ASL);
    if (CKelvaraFormView* form = app.m_pFormView) {
        form->OnRetrieveAvail();
        if (form->available()->topLevelItemCount() > 1) {
            form->available()->topLevelItem(0)->setSelected(true);
            form->OnAddSelection();
        }
        Save(app.mainFrame(), "asl_editor");
        // Root's own edit: the list is put in place with its owner and mode,
        // and both protection programs reload it.
        g_nextBox = "list_edit_done_box";
        form->OnApplyDelete();
        WaitFor([&] { return g_nextBox.isEmpty(); }, "the end of the list edit");
        form->OnRetrieveAvail();
        Save(app.mainFrame(), "asl_editor_after_edit");
    }

    Switch(app, ID_CONFIGURE_UPDATERS);
    Save(app.mainFrame(), "authorized_updaters");
    if (CSoftwareUpdaters* form = app.m_pSoftwareUpdatersView)
        ShootDialog("browse_dialog", [&] { form->OnBrowse(1); });

    ShootDialog("about_box", [&] { app.OnCommand(ID_APP_ABOUT); });

    Switch(app, ID_DISPLAY_STATUS);
    if (app.m_pStatusView) app.m_pStatusView->RefreshList();
    Save(app.mainFrame(), "status_after_list_edit");
    app.ExitInstance();

    // The start-up question, as on a machine whose list is missing.
    {
        GuiConfig missing = *config;
        missing.whitelistPath = config->currentDir + "no_such_list.txt";
        missing.startQuestionDelay = std::chrono::milliseconds(0);
        CKelvaraApp fresh(missing);
        g_nextBox = "startup_question_box";
        if (fresh.InitInstance(false))
            WaitFor([&] { return g_nextBox.isEmpty(); }, "the start-up question");
    }
    return g_missing == 0 ? 0 : 1;
}
