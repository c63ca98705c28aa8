// The About box of the setup programs and the desktop program: a caption,
// one line of text (with the program icon before it when one is given) and
// "OK".
#pragma once

#include <QDialog>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace kelvara::setup {

class CAboutDlg : public QDialog {
public:
    CAboutDlg(const QString& caption, const QString& text, QWidget* parent = nullptr, const QIcon& icon = {})
        : QDialog(parent) {
        setWindowTitle(caption);
        auto* layout = new QVBoxLayout(this);
        text_ = new QLabel(text, this);
        if (icon.isNull()) {
            layout->addWidget(text_);
        } else {
            auto* row = new QHBoxLayout;
            auto* picture = new QLabel(this);
            picture->setPixmap(icon.pixmap(32, 32));
            row->addWidget(picture);
            row->addWidget(text_, 1);
            layout->addLayout(row);
        }
        auto* ok = new QPushButton("OK", this);
        connect(ok, &QPushButton::clicked, this, &QDialog::accept);
        layout->addWidget(ok);
    }
    QLabel* text() const { return text_; }

private:
    QLabel* text_ = nullptr;
};

}  // namespace kelvara::setup
