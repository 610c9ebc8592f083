// The mouse wheel as a user moves it over a control, and a sweep over every control of a
// window that the wheel must leave alone while the control has no focus.
#pragma once

#include <QAbstractSlider>
#include <QAbstractSpinBox>
#include <QApplication>
#include <QComboBox>
#include <QLineEdit>
#include <QStringList>
#include <QWheelEvent>
#include <QWidget>

#include "wheelguard.h"

namespace wheeltest {

// notches of the wheel (positive: away from the user) over the centre of w.
inline void wheelOver(QWidget* w, int notches)
{
    const QPointF local = QRectF(w->rect()).center();
    QWheelEvent event(local, w->mapToGlobal(local), QPoint(), QPoint(0, 120 * notches), Qt::NoButton,
                      Qt::NoModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(w, &event);
}

// What a control shows: a spin box's text, a combo box's index, a slider's value.
inline QString shownValue(QWidget* w)
{
    if (auto* spin = qobject_cast<QAbstractSpinBox*>(w))
        return spin->text();
    if (auto* combo = qobject_cast<QComboBox*>(w))
        return QString::number(combo->currentIndex());
    if (auto* slider = qobject_cast<QAbstractSlider*>(w))
        return QString::number(slider->value());
    return QString();
}

// Moves the wheel both ways over every enabled spin box, combo box and slider of window, none
// of which has the focus, and names those whose value changed ("sbThl: 30 -> 32"), with the
// number of controls tried in *tried. Installs the application's guard first, as the program
// does at its start.
inline QStringList controlsTheWheelChanges(QWidget* window, int* tried = nullptr)
{
    installWheelGuard(qApp);
    if (QWidget* focus = QApplication::focusWidget())
        focus->clearFocus();
    QStringList changed;
    int count = 0;
    for (QWidget* w : window->findChildren<QWidget*>()) {
        if (!isWheelGuarded(w) || !w->isEnabled())
            continue;
        ++count;
        for (int notches : {2, -3}) {
            const QString before = shownValue(w);
            wheelOver(w, notches);
            const QString after = shownValue(w);
            if (after != before) {
                changed << QStringLiteral("%1 (%2): %3 -> %4")
                               .arg(w->objectName(), QString::fromLatin1(w->metaObject()->className()), before, after);
                break;
            }
        }
    }
    if (tried)
        *tried = count;
    return changed;
}

} // namespace wheeltest
