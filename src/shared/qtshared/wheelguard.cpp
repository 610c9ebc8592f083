#include "wheelguard.h"

#include <QAbstractScrollArea>
#include <QAbstractSlider>
#include <QAbstractSpinBox>
#include <QApplication>
#include <QComboBox>
#include <QEvent>
#include <QScrollBar>
#include <QWheelEvent>
#include <QWidget>

namespace {

// Set on the application once a filter is installed: every plug-in carries its own copy of
// this library, and one filter is enough.
constexpr const char* kInstalled = "zvWheelGuardInstalled";

bool focusedWithin(const QWidget* control)
{
    const QWidget* focus = QApplication::focusWidget();
    return focus && (focus == control || control->isAncestorOf(focus));
}

// A wheel would hand the focus to the control before any filter sees the event, and the
// control would then take the very wheel that was meant for the panel: a click or the tab
// key still gives it the focus.
void dropWheelFocus(QWidget* control)
{
    if ((control->focusPolicy() & Qt::WheelFocus) == Qt::WheelFocus)
        control->setFocusPolicy(Qt::StrongFocus);
}

QAbstractScrollArea* scrollAreaAround(const QWidget* control)
{
    for (QWidget* w = control->parentWidget(); w; w = w->parentWidget()) {
        if (auto* area = qobject_cast<QAbstractScrollArea*>(w))
            return area;
        if (w->isWindow())
            break;
    }
    return nullptr;
}

class WheelGuardFilter : public QObject {
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        const QEvent::Type type = event->type();
        if (type != QEvent::Wheel && type != QEvent::Polish && type != QEvent::Enter)
            return false;
        auto* control = qobject_cast<QWidget*>(watched);
        if (!control || !isWheelGuarded(control))
            return false;
        dropWheelFocus(control);
        if (type != QEvent::Wheel || focusedWithin(control))
            return false;
        auto* wheel = static_cast<QWheelEvent*>(event);
        // Handed to the scroll area itself rather than left to travel up: Qt passes a wheel on
        // to the parents only when the window system sent it, and the panel must scroll the
        // same way whoever sent it.
        if (QAbstractScrollArea* area = scrollAreaAround(control)) {
            QWidget* viewport = area->viewport();
            const QPointF global = wheel->globalPosition();
            QWheelEvent forwarded(viewport->mapFromGlobal(global), global, wheel->pixelDelta(), wheel->angleDelta(),
                                  wheel->buttons(), wheel->modifiers(), wheel->phase(), wheel->inverted(),
                                  Qt::MouseEventNotSynthesized, wheel->pointingDevice());
            QCoreApplication::sendEvent(viewport, &forwarded);
            wheel->accept();
            return true;
        }
        // No panel to scroll: the wheel goes to the parents as if the control were not there.
        wheel->ignore();
        return true;
    }
};

} // namespace

bool isWheelGuarded(const QWidget* widget)
{
    if (!widget)
        return false;
    if (qobject_cast<const QScrollBar*>(widget))
        return false;
    return qobject_cast<const QAbstractSpinBox*>(widget) || qobject_cast<const QComboBox*>(widget) ||
           qobject_cast<const QAbstractSlider*>(widget);
}

void installWheelGuard(QApplication* application)
{
    if (!application || application->property(kInstalled).toBool())
        return;
    application->setProperty(kInstalled, true);
    auto* filter = new WheelGuardFilter(application);
    filter->setObjectName(QStringLiteral("zvWheelGuard"));
    application->installEventFilter(filter);
}
