// Small helpers of the GUI plug-ins: the settings key of a remembering file dialog, a
// function run on a detached thread, digit grouping and a duration as text for progress
// displays.
#pragma once

#include <QString>

#include <functional>

// The directory argument that makes the file dialogs remember their folder under key
// ("devctrl/savefile" gives "::devctrl/savefile").
class QLastDir
{
public:
    explicit QLastDir(const QString& key) : dir(QStringLiteral("::") + key) {}
    virtual ~QLastDir() = default;
    operator QString() const { return dir; }

    QString dir;
};

// Runs a copy of function on a new detached thread. 0 when the thread runs; -1005 for an
// empty function and -1018 when no thread could be created (then nothing runs, and the
// caller must not wait for a result). Any thread.
int createThread(std::function<void()> function);

// text with separator between groups of three digits before the decimal point (every
// character before it counts, a leading minus too): "1234567" gives "1 234 567".
QString separeGroups(QString text, QChar separator);

// seconds as "h:mm:ss.t" (3725.47 gives "1:02:05.4").
QString timeToStr(double seconds);
