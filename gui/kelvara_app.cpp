/*
 * Runs the desktop program from start to exit: it admits the user, takes the one-copy lock, builds
 * the main window, starts the background threads and later takes this down in a fixed order. Menu
 * actions call OnCommand directly, while callbacks and delayed steps go through PostCommand, which
 * queues the id for the GUI thread. OnCommand passes list work to the communication object or
 * switches between four views, closing the others when it opens one. The main window reads the
 * shared state to enable its actions and to show the busy bar.
 */
#include "gui/kelvara_app.h"

#include <sys/stat.h>
#include <unistd.h>

#include <QApplication>
#include <QDesktopServices>
#include <QLabel>
#include <QMenuBar>
#include <QStatusBar>
#include <QTimer>
#include <QUrl>
#include <cstdio>

#include "gui/about_dlg.h"
#include "gui/core/desktop_access.h"
#include "gui/form_view.h"
#include "gui/message_box.h"
#include "gui/quarantine_view.h"
#include "gui/software_updaters.h"
#include "gui/status_view.h"
#include "platform/kernel_objects.h"
#include "platform/process.h"
#include "support/ItQPX_Logging.h"

using namespace kelvara::gui;

namespace {

constexpr const char* kSrc = "Kelvara";

void Log(const char* fn, const std::string& text, int level = QPX_LOG_DEBUG) {
    ItUpdateQPXLog(kSrc, fn, text.c_str(), level);
}

}  // namespace

CKelvaraApp::CKelvaraApp(const GuiConfig& config) : config_(config) {
    comm_ = std::make_unique<KelvaraComm>(config_, popups_);
}

CKelvaraApp::~CKelvaraApp() { ExitInstance(); }

// Returns 1 when this copy may go on. A lock that cannot be obtained for another reason gives 0 as
// well, as if a second copy were running. The lock is kept until ExitInstance.
int CKelvaraApp::CheckInstance() {
    // A lock in the folder of the shared objects, not a look at process
    // names: a copy under another name or from another folder uses the same
    // mailboxes.
    const plat::SECURITY_ATTRIBUTES shared{true};
    const bool only = instance_.Acquire("Kelvara", &shared) != 0;
    Log("CheckInstance", std::string("Instance lock ") + (only ? "taken." : "held by another copy, or not to be had."));
    return only ? 1 : 0;
}

// Each step relies on the ones before: the log is opened first, and a refused user or a second
// copy leaves before a window or mailbox exists. After false, ExitInstance clears up whatever was
// already set up. With startThreads false the program runs without its pop-up and communication
// threads.
bool CKelvaraApp::InitInstance(bool startThreads) {
    ItInitQPXLog(kSrc, "InitInstance", "Orvane_Kelvara.log", 0);
    Log("InitInstance", "KV GUI started!", QPX_LOG_INFO);
    Log("InitInstance", "KelvaraVersion is: [9]", QPX_LOG_INFO);
    if (CheckDesktopAccess() != DesktopAccess::Allowed) {
        Log("InitInstance", "This user is not a member of the desktop group.", QPX_LOG_INFO);
        const std::string text = NotMemberText(CurrentUserName());
        // Also for a start from a terminal, or where no box can be seen.
        std::string line = text;
        // The text for the box has line breaks; on the terminal it becomes a single line.
        for (char& c : line)
            if (c == '\n') c = ' ';
        std::fprintf(stderr, "Kelvara: %s\n", line.c_str());
        KvMessageBox(nullptr, QString::fromStdString(text), QMessageBox::Critical);
        return false;
    }
    m_Kelvara_PID_VAL = static_cast<unsigned>(::getpid());
    Log("InitInstance", "m_Kelvara_PID_VAL is: [" + std::to_string(m_Kelvara_PID_VAL) + "]");
    const int cont = CheckInstance();
    Log("InitInstance", "ContinueOpen = [" + std::to_string(cont) + "]");
    if (!cont) {
        KvMessageBox(nullptr, "An instance of this application is already running.  This instance will terminate.",
                     QMessageBox::Critical);
        return false;
    }
    // The window comes before the threads because pop-ups are shown through it and PostCommand
    // drops commands while there is none.
    frame_ = std::make_unique<CMainFrame>(*this);
    frame_->show();
    comm_->OpenMainInterface();
    // Posting makes the restore run from the GUI event loop, whichever thread calls this, and the
    // callback is in place before the threads start.
    comm_->onRestoreAllowed = [this] { PostCommand(ID_RESTORE_Q); };
    if (startThreads && !StartThreads()) {
        // Without its threads the program cannot follow the agent.
        std::fprintf(stderr, "Kelvara: a thread of the program could not start; see the log.\n");
        return false;
    }
    frame_->setWindowTitle("Kelvara");
    struct stat st {};
    if (::stat(config_.whitelistPath.c_str(), &st) != 0) {
        // Give the poll thread time to link to a running agent first.
        QTimer::singleShot(config_.startQuestionDelay, frame_.get(), [this] {
            StartUpQuestion();
            PostCommand(ID_DISPLAY_STATUS);
        });
    } else {
        PostCommand(ID_DISPLAY_STATUS);
    }
    return true;
}

// Each part that started registers its own stop step at once. If the communication then fails to
// start, StopAll finds just the step of the pop-ups, and nothing is stopped that never ran.
bool CKelvaraApp::StartThreads() {
    CMainFrame* frame = frame_.get();
    const bool popups = popups_.Start(
        [frame](const MessagePopupRecord& r) {
            // Stays 0 when the window is destroyed before the box could be shown.
            int answer = 0;
            // Widgets may be used only on the GUI thread, so the call is passed over and the
            // pop-up thread waits for the answer. That wait is what keeps the captured references
            // valid. Called from the GUI thread itself, a blocking queued call would wait for
            // itself forever.
            QMetaObject::invokeMethod(
                frame, [&] { answer = KvMessageBox(nullptr, QString::fromStdString(r.message), QMessageBox::Information); },
                Qt::BlockingQueuedConnection);
            return answer;
        },
        [this] { comm_->DisableAutoUpdateWhitelist(); }, config_.popupInterval);
    if (!popups) return false;
    // While this step runs, the GUI thread cannot answer a waiting pop-up. Hence the order: ask
    // the thread to stop, destroy the window to release a queued call, and only then finish the
    // stop.
    threads_.Started([this] {
        popups_.RequestStop();
        // Deleting the window drops a pop-up call still queued for it, which
        // lets the pop-up thread go.
        frame_.reset();
        popups_.Stop();
    });
    if (!comm_->Start()) return false;
    threads_.Started([this] { comm_->Stop(); });
    return true;
}

// Asks whether to create the list, unless a creation already runs. The answer only posts the
// command; the work starts from OnCommand.
void CKelvaraApp::StartUpQuestion() {
    SharedState& s = comm_->state();
    if (s.createWhitelistInProgress.Get()) return;
    const auto answer = KvMessageBox(
        frame_.get(),
        "This system is not protected.  An authorized software list must be created.\nThis process takes an average "
        "30 minutes to complete. \n\nWould you like to create the list now?\n\n(Connection to the internet is required "
        "to start the creation.)",
        QMessageBox::Question, QMessageBox::Yes | QMessageBox::No);
    if (answer != QMessageBox::Yes) return;
    // The state is read again because it can change while the box is open: the agent may have
    // gone, or a creation or transfer may have begun.
    if (!s.createWhitelistInProgress.Get() && s.connectedAgent.Get() && !s.uploadingWhitelist.Get() &&
        !s.downloadingWhitelist.Get()) {
        // Tells the creation command that the user has already agreed, so it does not ask a second
        // time.
        m_CreateWhitelistOnStart = true;
        PostCommand(ID_CREATE_ASL);
    } else {
        popups_.QueueMessagePopup("Create Authorized Software List failed to start.");
    }
}

// Takes things down in the reverse sense of the start: threads first, while the objects they use
// still exist, then the window, whose views hold references to the communication object, then that
// object. The instance lock goes last, so another copy cannot start while the main interface is
// still open here.
void CKelvaraApp::ExitInstance() {
    // The pointer is null once this has run, so the destructor does nothing after an earlier
    // explicit call.
    if (!comm_) return;
    Log("ExitInstance", "Inside ExitInstance()");
    threads_.StopAll();
    // Does nothing when the stop step of the pop-ups has already destroyed the window; needed when
    // the threads were never started.
    frame_.reset();
    comm_->CloseMainInterface();
    Log("ExitInstance", "Terminating method.", QPX_LOG_INFO);
    ItTurnOffQPXLog();
    comm_.reset();
    instance_.Release();
}

// Returns before the command runs, even when called on the GUI thread. Without a window the
// command is dropped, and one still queued is discarded when the window is destroyed.
void CKelvaraApp::PostCommand(int id) {
    if (!frame_) return;
    QMetaObject::invokeMethod(frame_.get(), [this, id] { OnCommand(id); }, Qt::QueuedConnection);
}

// Stores the view in its member pointer and sets that pointer back to null when the view is
// destroyed, so that OnCommand can take null to mean not open. The pointer is captured by
// reference and must outlive the view.
template <class View>
View* CKelvaraApp::Track(View*& slot, View* view) {
    slot = view;
    QObject::connect(view, &QObject::destroyed, [&slot, view] {
        // Keeps the end of an old view from clearing the pointer after a newer view has taken its
        // place.
        if (slot == view) slot = nullptr;
    });
    return view;
}

// Relies on setWidget having made the sub-window the parent of the view; gives null for a view
// that is not in one yet.
QMdiSubWindow* CKelvaraApp::FrameOf(QWidget* view) {
    return view ? qobject_cast<QMdiSubWindow*>(view->parentWidget()) : nullptr;
}

// Creates view 1 (status), 2 (quarantine), 3 (list editor) or 4 (updaters) in a new sub-window. It
// does not look for an open one: the caller checks that, or the member pointer would lose the
// earlier view.
void CKelvaraApp::OpenViewByTemplate(int number) {
    QWidget* view = nullptr;
    switch (number) {
        case 1:
            view = Track(m_pStatusView, new CKelvaraStatusView(*comm_, config_.statusInterval,
                                                               [this] { PostCommand(ID_REFRESH_STATUS); }));
            break;
        case 2: view = Track(m_pQuarantineView, new CKelvaraQuarantineView(*comm_, config_)); break;
        case 3: view = Track(m_pFormView, new CKelvaraFormView(*comm_, config_)); break;
        case 4: view = Track(m_pSoftwareUpdatersView, new CSoftwareUpdaters(*comm_, config_)); break;
        default: return;
    }
    // Set after the switch, whose default branch returns, so each override is matched by the
    // restore at the end.
    QApplication::setOverrideCursor(Qt::WaitCursor);
    auto* child = new CChildFrame;
    child->setWidget(view);
    // Closing the sub-window then deletes the view too, which clears its member pointer. Without
    // this a closed view would live on hidden and be activated instead of opened anew.
    child->setAttribute(Qt::WA_DeleteOnClose);
    child->setWindowIcon(frame_->windowIcon());
    frame_->mdi()->addSubWindow(child);
    child->show();
    // Runs once the view is in place and shown; until it is done, commands for the view are
    // ignored because it is not initialised.
    if (auto* v = dynamic_cast<KelvaraView*>(view)) v->OnInitialUpdate();
    QApplication::restoreOverrideCursor();
}

// Carries out one command on the GUI thread. An id without a case is ignored.
void CKelvaraApp::OnCommand(int id) {
    // Brings view n to the front or opens it. A view that exists but is not initialised is left
    // alone, which prevents a second copy while the first is still being set up.
    auto switchTo = [this](int n) {
        KelvaraView* views[4] = {m_pStatusView, m_pQuarantineView, m_pFormView, m_pSoftwareUpdatersView};
        if (KelvaraView* v = views[n - 1]) {
            if (v->initialised()) {
                if (QMdiSubWindow* f = FrameOf(v)) frame_->mdi()->setActiveSubWindow(f);
            }
            return;
        }
        OpenViewByTemplate(n);
        // Closes the other views after the new one is open. Going from status to the list editor
        // (n = 3), the pass with i = 0 closes the status view, i = 2 is the new view and is
        // skipped, and null pointers are passed over.
        for (int i = 0; i < 4; ++i) {
            KelvaraView* views2[4] = {m_pStatusView, m_pQuarantineView, m_pFormView, m_pSoftwareUpdatersView};
            if (i != n - 1 && views2[i] && views2[i]->initialised())
                if (QMdiSubWindow* f = FrameOf(views2[i])) f->close();
        }
    };
    switch (id) {
        case ID_CREATE_ASL:
            if (m_CreateWhitelistOnStart) {
                // The consent counts once; the next use of the menu asks again.
                m_CreateWhitelistOnStart = false;
                comm_->CreateWhitelist();
            } else if (KvMessageBox(nullptr,
                                    "This process takes an average 30 minutes to complete. \n\nWould you like to "
                                    "continue?",
                                    QMessageBox::Question, QMessageBox::Yes | QMessageBox::No) == QMessageBox::Yes) {
                comm_->CreateWhitelist();
            }
            break;
        case ID_UPLOAD_ASL: comm_->UploadWhitelist(); break;
        case ID_MERGE_ASL: comm_->MergeWhitelist(); break;
        case ID_DOWNLOAD_ASL: comm_->DownloadWhitelist(); break;
        case ID_ENFORCE_ASL: comm_->EnableWhitelist(); break;
        case ID_DISABLE_ENFORCEMENT: comm_->DisableWhitelist(); break;
        case ID_AUTO_UPDATE_ASL: {
            const auto answer = KvMessageBox(nullptr,
                                             "This option will add to the Authorized Software List as long as the "
                                             "following popup dialog is open.\n\nWould you like to continue?",
                                             QMessageBox::Question, QMessageBox::Yes | QMessageBox::No);
            Log("EnableAutoUpdateWhitelist", "messageResponse is [" + std::to_string(answer) + "]");
            // The box is shown before anything is sent, and any answer but Yes leaves the state as
            // it is.
            if (answer == QMessageBox::Yes) comm_->EnableAutoUpdateWhitelist();
            break;
        }
        case ID_DISPLAY_STATUS: switchTo(1); break;
        case ID_EDIT_QUARANTINE: switchTo(2); break;
        case ID_DELETE_FROM_ASL: switchTo(3); break;
        case ID_CONFIGURE_UPDATERS: switchTo(4); break;
        case ID_RESTORE_Q:
            // The command was queued, so the view may have been closed since, or may not be ready.
            if (m_pQuarantineView && m_pQuarantineView->initialised()) m_pQuarantineView->RestoreSelectedItems();
            break;
        case ID_REFRESH_STATUS:
            if (m_pStatusView && m_pStatusView->initialised()) m_pStatusView->RefreshList();
            break;
        case ID_USER_GUIDE:
        case ID_ONLINE_SUPPORT: {
            const std::string& url = id == ID_USER_GUIDE ? config_.userGuideUrl : config_.onlineSupportUrl;
            const bool opened = QDesktopServices::openUrl(QUrl(QString::fromStdString(url)));
            Log("OnUserGuide", std::string("shellReturnValue = [") + (opened ? "33" : "0") + "]");
            // When no browser can be started, the user still gets the address to open by hand.
            if (!opened)
                KvMessageBox(nullptr,
                             QString::fromStdString("Your internet browser would not start. \n\nGo to:  " + url),
                             QMessageBox::Information);
            break;
        }
        case ID_APP_ABOUT: {
            CAboutDlg about(frame_.get());
            // A modal box would hold up the caller until someone closes it; with this property set
            // on the application the dialog is built but not run.
            if (!QApplication::instance()->property("kelvaraNoModal").toBool()) about.exec();
            break;
        }
        case ID_APP_EXIT: frame_->close(); break;
        default: break;
    }
}

void CChildFrame::showEvent(QShowEvent* e) {
    QMdiSubWindow::showEvent(e);
    // The test avoids maximizing again when a later show event finds the window maximized.
    if (!isMaximized()) showMaximized();
}

// Builds the menus, the status bar and the timer. Commands whose state depends on the agent or the
// protection programs carry their id in the "kelvaraCommand" property, by which UpdateCommandUI
// finds them.
CMainFrame::CMainFrame(CKelvaraApp& app) : app_(app) {
    mdi_ = new QMdiArea(this);
    setCentralWidget(mdi_);
    resize(1024, 720);

    QMenu* file = menuBar()->addMenu("&File");
    AddCommand(file, ID_DISPLAY_STATUS, "Display Status", "Display Kelvara status");
    AddCommand(file, ID_EDIT_QUARANTINE, "Edit Quarantined Items", "Restore or delete quarantined items");
    QMenu* aslSub = file->addMenu("Authorized Software List");
    QMenu* updSub = file->addMenu("Authorized Updaters");
    AddCommand(updSub, ID_CONFIGURE_UPDATERS, "Configure", "Configure Authorized Updaters");
    file->addSeparator();
    AddCommand(file, ID_APP_EXIT, "E&xit", "Quit the application");

    QMenu* view = menuBar()->addMenu("&View");
    QAction* bar = AddCommand(view, ID_VIEW_STATUS_BAR, "&Status Bar", "Show or hide the status bar");
    bar->setCheckable(true);
    bar->setChecked(true);

    QMenu* asl = menuBar()->addMenu("&Authorized Software List");
    // The same entries are built twice, for the menu bar and for the submenu under File. The
    // submenu's actions are wired by hand and kept out of actions_, which holds one action per id
    // and would otherwise lose the first.
    for (QMenu* m : {asl, aslSub}) {
        auto add = [&](int id, const char* text, const char* prompt) {
            QAction* a = m == asl ? AddCommand(m, id, text, prompt) : m->addAction(text);
            if (m != asl) QObject::connect(a, &QAction::triggered, this, [this, id] { app_.OnCommand(id); });
            if (m != asl) a->setProperty("kelvaraCommand", id);
        };
        add(ID_CREATE_ASL, "Create ASL", "Create an authorized software list");
        add(ID_UPLOAD_ASL, "Upload ASL to Server", "Upload the authorized software list");
        add(ID_MERGE_ASL, "Merge ASL", "Merge the temporary authorized software list with the authorized software list");
        add(ID_DOWNLOAD_ASL, "Download ASL from Server", "Download the authorized software list");
        m->addSeparator();
        add(ID_ENFORCE_ASL, "Enforce ASL", "Enable enforcement of the authorized software list");
        add(ID_DISABLE_ENFORCEMENT, "Disable Enforcement", "Disable enforcement of the authorized software list");
        add(ID_AUTO_UPDATE_ASL, "Enable Auto Update of ASL", "Enable auto adding to the authorized software list");
        m->addSeparator();
        add(ID_DELETE_FROM_ASL, "Delete Items from ASL", "Delete from Authorized Software List");
    }
    QMenu* addSoftware = menuBar()->addMenu("Add &Software");
    for (const char* sub : {"Add Patches/Updates", "Add New Applications"}) {
        QAction* a = addSoftware->addMenu(sub)->addAction("Enable Auto Update of ASL");
        // Two submenus offer the same command, so these actions also bypass actions_; the property
        // still lets them be enabled and disabled with the others.
        a->setProperty("kelvaraCommand", ID_AUTO_UPDATE_ASL);
        QObject::connect(a, &QAction::triggered, this, [this] { app_.OnCommand(ID_AUTO_UPDATE_ASL); });
    }
    QMenu* configure = menuBar()->addMenu("&Configure");
    QAction* cfg = configure->addAction("&Authorized Updaters");
    QObject::connect(cfg, &QAction::triggered, this, [this] { app_.OnCommand(ID_CONFIGURE_UPDATERS); });
    QMenu* help = menuBar()->addMenu("&Help");
    AddCommand(help, ID_USER_GUIDE, "&User Guide", "Access the online user guide");
    AddCommand(help, ID_ONLINE_SUPPORT, "&Online Support", "Access online support");
    AddCommand(help, ID_APP_ABOUT, "&About Kelvara", "Display program information, version number and copyright");

    // Refreshes the enabled state just before a menu opens. It must follow the building of all
    // menus, because findChildren returns only those that exist by now.
    for (QMenu* m : findChildren<QMenu*>()) QObject::connect(m, &QMenu::aboutToShow, this, &CMainFrame::UpdateCommandUI);
    // AddCommand wired this action to OnCommand, which has no case for it. The link is cut, and
    // the check mark shows or hides the bar directly.
    QObject::disconnect(bar, nullptr, this, nullptr);
    QObject::connect(bar, &QAction::toggled, this, [this](bool on) { statusBar()->setVisible(on); });

    progress_ = new QProgressBar;
    progress_->setRange(0, 0);  // busy: the agent does not report a fraction
    progress_->setMaximumWidth(200);
    progress_->hide();
    statusBar()->addPermanentWidget(progress_);
    for (const char* key : {"CAP", "NUM", "SCRL"}) statusBar()->addPermanentWidget(new QLabel(key));
    statusBar()->showMessage(QString::fromStdString("For Help, go to:  " + app_.config().userGuideUrl));
    auto* timer = new QTimer(this);
    QObject::connect(timer, &QTimer::timeout, this, &CMainFrame::UpdateProgress);
    // The flags are looked at once a second, so the busy bar can appear or vanish about a second
    // late.
    timer->start(1000);
}

// The menu owns the action; actions_ only keeps a pointer to it under its id.
QAction* CMainFrame::AddCommand(QMenu* menu, int id, const QString& text, const QString& prompt) {
    QAction* a = menu->addAction(text);
    a->setStatusTip(prompt);
    a->setProperty("kelvaraCommand", id);
    actions_[id] = a;
    QObject::connect(a, &QAction::triggered, this, [this, id] { app_.OnCommand(id); });
    return a;
}

// Sets the enabled state from the flags of the moment. During an upload, for example, agentReady
// is false although the agent is connected, so a second list job cannot be started from the menus.
void CMainFrame::UpdateCommandUI() {
    SharedState& s = app_.comm().state();
    const bool agentReady = s.connectedAgent.Get() && !s.createWhitelistInProgress.Get() &&
                            !s.uploadingWhitelist.Get() && !s.downloadingWhitelist.Get();
    // One connected engine is enough to switch enforcement, while automatic updating needs the one
    // behind connectedMS.
    const bool protection = s.connectedMS.Get() || s.connectedMB.Get();
    const bool sentry = s.connectedMS.Get();
    for (QAction* a : findChildren<QAction*>()) {
        const int id = a->property("kelvaraCommand").toInt();
        // The test is a range: an id placed between creation and download falls under the same
        // rule. Actions without the property read as 0.
        if (id >= ID_CREATE_ASL && id <= ID_DOWNLOAD_ASL) a->setEnabled(agentReady);
        if (id == ID_ENFORCE_ASL || id == ID_DISABLE_ENFORCEMENT) a->setEnabled(protection);
        if (id == ID_AUTO_UPDATE_ASL) a->setEnabled(sentry);
    }
}

// The agent's list work runs for many minutes: a busy bar says it goes on.
void CMainFrame::UpdateProgress() {
    SharedState& s = app_.comm().state();
    // The same three flags that disable the list commands, so the bar is on show while those are
    // greyed out for running work.
    const bool busy = s.createWhitelistInProgress.Get() || s.uploadingWhitelist.Get() || s.downloadingWhitelist.Get();
    progress_->setVisible(busy);
    // The text is set only while the bar is visible; creation takes precedence if a transfer is
    // flagged too.
    if (busy)
        progress_->setFormat(s.createWhitelistInProgress.Get() ? "Creating ASL" : "Transferring ASL");
}
