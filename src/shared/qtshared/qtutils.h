// Small helpers of the GUI plug-ins: the settings key of a remembering file dialog, a
// function run on a detached thread, digit grouping and a duration as text for progress
// displays.
#pragma once

#include <QString>

#include <functional>

#include "createthread.h"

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


// text with separator between groups of three digits before the decimal point (every
// character before it counts, a leading minus too): "1234567" gives "1 234 567".
QString separeGroups(QString text, QChar separator);

// seconds as "h:mm:ss.t" (3725.47 gives "1:02:05.4").
QString timeToStr(double seconds);
