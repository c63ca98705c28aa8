// The application shell: the application object with its start-up and exit,
// the main frame with its menus, commands and enable rules, the child
// frames that hold the views, and the switching between the four views.
// Other threads reach the window only by posting commands (32781 restore,
// 32782 refresh status) or through the pop-up queue. Each view is handed
// what it uses when it is made; no view knows the application.
#pragma once

#include <QMainWindow>
#include <QMdiArea>
#include <QMdiSubWindow>
#include <QProgressBar>
#include <map>
#include <memory>

#include "gui/core/kelvara_comm.h"
#include "platform/process.h"
#include "support/worker_thread.h"

class CKelvaraStatusView;
class CKelvaraQuarantineView;
class CKelvaraFormView;
class CSoftwareUpdaters;
class QAction;

namespace kelvara::gui {
enum Command {
    ID_CREATE_ASL = 32771,
    ID_UPLOAD_ASL = 32772,
    ID_MERGE_ASL = 32773,
    ID_DOWNLOAD_ASL = 32774,
    ID_ENFORCE_ASL = 32775,
    ID_DISABLE_ENFORCEMENT = 32776,
    ID_AUTO_UPDATE_ASL = 32777,
    ID_DISPLAY_STATUS = 32778,
    ID_EDIT_QUARANTINE = 32779,
    ID_DELETE_FROM_ASL = 32780,
    ID_RESTORE_Q = 32781,
    ID_REFRESH_STATUS = 32782,
    ID_CONFIGURE_UPDATERS = 32783,
    ID_USER_GUIDE = 32784,
    ID_ONLINE_SUPPORT = 32785,
    ID_APP_ABOUT = 57664,
    ID_APP_EXIT = 57665,
    ID_VIEW_STATUS_BAR = 59393,
};
}  // namespace kelvara::gui

class CMainFrame;

class CKelvaraApp {
public:
    explicit CKelvaraApp(const kelvara::gui::GuiConfig& config);
    ~CKelvaraApp();

    // Start-up; false ends the program. askToCreate: the start-up question
    // when the list is missing (tests switch it off).
    bool InitInstance(bool startThreads = true);
    void ExitInstance();
    int CheckInstance();
    void OpenViewByTemplate(int number);
    void OnCommand(int id);
    // Queued onto the window thread; safe from any thread.
    void PostCommand(int id);

    kelvara::gui::KelvaraComm& comm() { return *comm_; }
    kelvara::gui::PopupQueue& popups() { return popups_; }
    const kelvara::gui::GuiConfig& config() const { return config_; }
    CMainFrame* mainFrame() { return frame_.get(); }

    CKelvaraStatusView* m_pStatusView = nullptr;
    CKelvaraQuarantineView* m_pQuarantineView = nullptr;
    CKelvaraFormView* m_pFormView = nullptr;
    CSoftwareUpdaters* m_pSoftwareUpdatersView = nullptr;
    unsigned m_Kelvara_PID_VAL = 0;
    bool m_CreateWhitelistOnStart = false;

private:
    // The pop-up and poll threads, each keeping its stop in threads_; false
    // when one was refused.
    bool StartThreads();
    void StartUpQuestion();
    QMdiSubWindow* FrameOf(QWidget* view);
    // Points `slot` at the view until the view is gone.
    template <class View>
    View* Track(View*& slot, View* view);

    // Held for the run: one copy per machine, whatever its name or folder,
    // since two would take each other's answers from the same mailboxes.
    plat::SingleInstanceLock instance_;

    kelvara::gui::GuiConfig config_;
    kelvara::gui::PopupQueue popups_;
    std::unique_ptr<kelvara::gui::KelvaraComm> comm_;
    std::unique_ptr<CMainFrame> frame_;
    // The program's long-lived threads (pop-ups, then the poll), stopped the
    // last started first.
    kelvara::WorkerThreads threads_;
};

class CMainFrame : public QMainWindow {
    Q_OBJECT
public:
    explicit CMainFrame(CKelvaraApp& app);
    QMdiArea* mdi() { return mdi_; }
    QAction* action(int id) { return actions_.count(id) ? actions_[id] : nullptr; }
    // Applies the enable rules (each time a menu is shown, and in tests).
    void UpdateCommandUI();

private:
    QAction* AddCommand(QMenu* menu, int id, const QString& text, const QString& prompt);
    void UpdateProgress();

    CKelvaraApp& app_;
    QMdiArea* mdi_;
    QProgressBar* progress_;
    std::map<int, QAction*> actions_;
};

// The frame of each view; always maximized.
class CChildFrame : public QMdiSubWindow {
    Q_OBJECT
public:
    using QMdiSubWindow::QMdiSubWindow;

protected:
    void showEvent(QShowEvent* e) override;
};
