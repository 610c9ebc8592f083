// The Start buttons that turn into Stop once a run starts: the second click of a double click
// on Start lands on the button that now reads Stop. A click that soon after the start is taken
// as that second click and ignored; a later one stops the run. GUI thread only.
#pragma once

#include <QElapsedTimer>

class StartClickGuard
{
public:
    // How long after a start a click on the same button is not yet a Stop.
    static constexpr qint64 kHoldMs = 500;

    // At every start from the button.
    void started() { sinceStart.start(); }
    // A click on the running button that belongs to the double click that started the run.
    bool isEchoOfStart() const { return sinceStart.isValid() && !sinceStart.hasExpired(kHoldMs); }

private:
    QElapsedTimer sinceStart;
};
