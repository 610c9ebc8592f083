// Start buttons that turn into Stop once a run starts (and back once it stops): the second
// click of a double click lands on the button that now reads the other way. GUI thread only.
#pragma once

#include <QAbstractButton>
#include <QElapsedTimer>
#include <QEvent>
#include <QKeyEvent>
#include <QMouseEvent>

struct StartClickGuard
{
    // How long after a click that acted the next gesture on the same button does nothing yet.
    static constexpr qint64 kHoldMs = 500;
};

// On a Start (or Start/Stop) button, as the user works it: a press of the mouse or of Space
// within StartClickGuard::kHoldMs of the last one let through is dropped, so that a double
// click starts or stops once; Enter and Return on the focused button click it as Space does.
// Clicks from code (a script, click()) pass as they are. Lives as long as the button.
class StartButtonHold : public QObject
{
public:
    static void install(QAbstractButton* button)
    {
        if (button && !button->findChild<QObject*>(name(), Qt::FindDirectChildrenOnly))
            button->installEventFilter(new StartButtonHold(button));
    }

    bool eventFilter(QObject* watched, QEvent* event) override
    {
        auto* button = static_cast<QAbstractButton*>(watched);
        // A disabled button acts on nothing, so nothing it is sent is held against later.
        if (!button->isEnabled())
            return false;
        switch (event->type()) {
        case QEvent::MouseButtonPress:
        case QEvent::MouseButtonDblClick:
            return static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton && !letThrough();
        case QEvent::KeyPress: {
            auto* key = static_cast<QKeyEvent*>(event);
            const bool enter = (key->key() == Qt::Key_Enter || key->key() == Qt::Key_Return) &&
                               (key->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier;
            if (enter) {
                if (!key->isAutoRepeat() && letThrough())
                    button->click();
                return true;
            }
            return key->key() == Qt::Key_Space && !key->isAutoRepeat() && !letThrough();
        }
        default:
            return false;
        }
    }

private:
    explicit StartButtonHold(QAbstractButton* button) : QObject(button) { setObjectName(name()); }
    static QString name() { return QStringLiteral("zvStartButtonHold"); }
    bool letThrough()
    {
        if (last.isValid() && !last.hasExpired(StartClickGuard::kHoldMs))
            return false;
        last.start();
        return true;
    }
    QElapsedTimer last;
};
