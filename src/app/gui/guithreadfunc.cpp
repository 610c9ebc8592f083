/*
 * Posts function pointers as custom Qt events and runs them when the receiver's thread delivers
 * them.
 */
#include "guithreadfunc.h"

#include <QCoreApplication>

#include "threads.h"

namespace ZarvoPro {

QtGuiThreadFunc::QtGuiThreadFunc(const std::atomic<bool>* exiting) : mExiting(exiting) {}

QEvent::Type QtGuiThreadFunc::eventType()
{
    // Initialised once even when several threads post first, so posting and event() compare the
    // same number.
    static const QEvent::Type type = static_cast<QEvent::Type>(QEvent::registerEventType());
    return type;
}

void QtGuiThreadFunc::post(void (*function)(unsigned long long), unsigned long long userData, Event* done)
{
    QCoreApplication::postEvent(this, new QtGuiThreadEvent(eventType(), function, userData, done),
                                Qt::NormalEventPriority);
}

bool QtGuiThreadFunc::event(QEvent* event)
{
    if (event->type() != eventType())
        return QObject::event(event);
    auto* call = static_cast<QtGuiThreadEvent*>(event);
    // Tested at delivery, so a call queued before the flag was set is skipped too.
    if (call->function && !mExiting->load())
        call->function(call->userData);
    if (call->done)
        call->done->set();
    return true;
}

} // namespace ZarvoPro
