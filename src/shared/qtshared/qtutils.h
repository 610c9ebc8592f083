// Small helpers of the GUI plug-ins: the settings key of a remembering file dialog, a
// function run on a detached thread, digit grouping and a duration as text for progress
// displays.
#pragma once

#include <QString>
#include <QStringList>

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

// A decimal number as a user types it: blanks around it ignored, "." or a single "," as the
// decimal point (the comma of a German keyboard), no digit groups. *ok (when not null) tells
// whether text was such a number; the result is 0 when it was not. A text with both marks
// ("1,234.5", "1.234,5") or with two commas is refused rather than guessed.
double decimalValue(const QString& text, bool* ok = nullptr);

// A number typed into a field: true with *value when text (blanks around it ignored) is a
// finite number from min to max, both included; otherwise false with *error naming the field,
// what was typed and the accepted range ("Time: \"nan\" is not a number from 0 to 10"). An
// infinite bound is left out of the text ("... is not a finite number"). Either pointer may
// be null.
bool finiteNumberInRange(const QString& text, const QString& field, double min, double max, double* value,
                         QString* error);
// The text of that refusal for a value already read (a spin box's, a stored setting's).
QString numberRangeError(const QString& field, const QString& shown, double min, double max);

// seconds as "h:mm:ss.t" (3725.47 gives "1:02:05.4").
QString timeToStr(double seconds);

// The filter that a name typed in a save dialog is saved under. filters as the dialog lists
// them ("Name (*.a *.b)"); chosen the filter selected in the dialog. A name whose extension is that of another filter ("run.h5" typed under
// "ASCII Frame (*.txt)") is saved in that filter's type: the first filter with a plain
// "*.ext" pattern that the name ends in (letter case aside). chosen itself when the name
// matches one of its patterns, when chosen holds a pattern of wild cards ("All (*)"), or when
// no filter knows the extension (none typed, or an unknown one).
QString saveFilterForName(const QStringList& filters, const QString& chosen, const QString& name);
