// The question box, headless (QT_QPA_PLATFORM=offscreen): its looks, and the
// answer for each button and for closing it.
#include "prompt/prompt_dialog.h"

#include <QAbstractButton>
#include <QApplication>
#include <QKeyEvent>
#include <QPushButton>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

using namespace kelvara::prompt;

namespace {

// Widgets need a QApplication, and a process may have only one, so each test calls this first and
// shares it. argc and argv are static because Qt keeps referring to them for the application's
// lifetime.
QApplication& App() {
    static int argc = 1;
    static char name[] = "prompt_dialog_test";
    static char* argv[] = {name, nullptr};
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    // Qt picks its platform while constructing this, so the variable has to be set before.
    static QApplication* app = new QApplication(argc, argv);
    return *app;
}

TEST(PromptDialog, TheBoxAsksWithTheWarningIconAndYesAsDefault) {
    App();
    const auto box = MakePromptBox();
    EXPECT_EQ(box->windowTitle().toStdString(), kPromptCaption);
    EXPECT_EQ(box->text().toStdString(), kPromptText);
    // Counts UTF-16 units, not bytes.
    EXPECT_EQ(box->text().size(), 259);
    EXPECT_EQ(box->icon(), QMessageBox::Warning);
    EXPECT_EQ(box->standardButtons(), QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel);
    // The cast gives both sides one pointer type: defaultButton() returns a QPushButton, button()
    // a QAbstractButton.
    EXPECT_EQ(static_cast<QAbstractButton*>(box->defaultButton()), box->button(QMessageBox::Yes));
    EXPECT_EQ(box->parentWidget(), nullptr);
}

TEST(PromptDialog, EachWayOfAnsweringGivesItsAnswer) {
    App();
    struct Case {
        const char* name;
        std::function<void(QMessageBox&)> act;
        PromptAnswer answer;
    } cases[] = {
        {"Yes", [](QMessageBox& b) { b.button(QMessageBox::Yes)->click(); }, PromptAnswer::Yes},
        {"No", [](QMessageBox& b) { b.button(QMessageBox::No)->click(); }, PromptAnswer::No},
        {"Cancel", [](QMessageBox& b) { b.button(QMessageBox::Cancel)->click(); }, PromptAnswer::Cancel},
        {"Enter takes the default",
         [](QMessageBox& b) {
             // Sent to the box, not to a button, so the box's own key handling must choose the
             // default button.
             QKeyEvent key(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
             QApplication::sendEvent(&b, &key);
         },
         PromptAnswer::Yes},
        {"Escape cancels",
         [](QMessageBox& b) {
             QKeyEvent key(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
             QApplication::sendEvent(&b, &key);
         },
         PromptAnswer::Cancel},
        {"Closing cancels", [](QMessageBox& b) { b.close(); }, PromptAnswer::Cancel},
    };
    // ShowPromptBox hands the box to `act`, which answers in place of a user; without that the
    // call would have nobody to end it.
    for (const auto& c : cases) EXPECT_EQ(ShowPromptBox(c.act), c.answer) << c.name;
}

}  // namespace
