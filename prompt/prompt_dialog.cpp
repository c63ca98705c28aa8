/*
 * Builds the question box with Qt, runs it modally and maps the button pressed to a PromptAnswer,
 * which the dialog process returns as its exit code. In test mode a queued callback clicks the
 * chosen button, so the answer takes the same path as a user's click. Qt needs a QApplication
 * before a widget is made, so code that calls MakePromptBox or ShowPromptBox directly must have
 * created one.
 */
#include "prompt/prompt_dialog.h"
#include "platform/environment.h"

#include <QAbstractButton>
#include <QApplication>
#include <QTimer>
#include <cstdlib>
#include <string>

namespace kelvara::prompt {
namespace {

QString Latin(std::string_view text) { return QString::fromLatin1(text.data(), static_cast<qsizetype>(text.size())); }

PromptAnswer FromButton(int button) {
    switch (button) {
        case QMessageBox::Yes: return PromptAnswer::Yes;
        case QMessageBox::No: return PromptAnswer::No;
        case QMessageBox::Cancel: return PromptAnswer::Cancel;
        default: return PromptAnswer::None;
    }
}

// The button a test run asks for; NoButton when not in test mode.
QMessageBox::StandardButton TestAnswer() {
    const char* test = KELVARA_SETTING("KELVARA_PROMPT_TEST");
    const char* answer = KELVARA_SETTING("KELVARA_PROMPT_TEST_ANSWER");
    // A switch other than exactly "1", or no answer at all, leaves the box waiting for a real
    // user.
    if (!test || std::string(test) != "1" || !answer) return QMessageBox::NoButton;
    const std::string a = answer;
    if (a == "yes") return QMessageBox::Yes;
    if (a == "no") return QMessageBox::No;
    if (a == "cancel") return QMessageBox::Cancel;
    return QMessageBox::NoButton;
}

}  // namespace

std::unique_ptr<QMessageBox> MakePromptBox() {
    auto box = std::make_unique<QMessageBox>(QMessageBox::Warning, Latin(kPromptCaption), Latin(kPromptText),
                                             QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel);
    box->setDefaultButton(QMessageBox::Yes);
    box->setEscapeButton(QMessageBox::Cancel);
    return box;
}

PromptAnswer ShowPromptBox(const std::function<void(QMessageBox&)>& onShown) {
    auto box = MakePromptBox();
    // The zero timer can fire only once exec() runs the event loop, by when the box is up.
    // Capturing by reference works because exec() keeps this function, and so both objects, alive
    // meanwhile.
    if (onShown) QTimer::singleShot(0, box.get(), [&box, &onShown] { onShown(*box); });
    return FromButton(box->exec());
}

int RunPromptDialog(int argc, char** argv) {
    QApplication app(argc, argv);
    const QMessageBox::StandardButton click = TestAnswer();
    std::function<void(QMessageBox&)> onShown;
    if (click != QMessageBox::NoButton)
        onShown = [click](QMessageBox& box) {
            if (QAbstractButton* b = box.button(click)) b->click();
        };
    return static_cast<int>(ShowPromptBox(onShown));
}

}  // namespace kelvara::prompt
