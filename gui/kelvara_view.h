// What the four views share: the initialised flag that commands check, and
// the initial update the shell runs once the view sits in its frame.
// A view is handed what it uses when it is made (the channel, the settings,
// a command poster); it never reaches the application.
#pragma once

#include <QWidget>

class KelvaraView : public QWidget {
public:
    virtual void OnInitialUpdate() = 0;
    bool initialised() const { return initialised_; }

protected:
    bool initialised_ = false;
};
