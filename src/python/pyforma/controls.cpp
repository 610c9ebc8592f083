#include "controls.h"

#include "py_sequence.h"

#include <QThread>

ControlCompanion::ControlCompanion(QObject* widget, PyObject** callable) : QObject(nullptr), m_callable(callable)
{
    // Made on the widget's thread (makeCompanion): the slot runs inside the emission.
    (void)widget;
    // Qt's connection lists hand the new companion to the emitting thread under locks the
    // thread sanitizer cannot see.
    pyforma_detail::handOver(this);
}

ControlCompanion::~ControlCompanion()
{
    pyforma_detail::takeOver(this);
    // A deletion asked for on another thread came through Qt's posted events.
    pyforma_detail::takeOver(&pyforma_detail::postedEvents);
}

void ControlCompanion::detach()
{
    m_callable = nullptr;
    if (QThread::currentThread() != thread()) {
        pyforma_detail::handOver(this);
        const pyforma_detail::PostedEventsOrder order;
        deleteLater();
        return;
    }
    if (m_running)
        m_detached = true;
    else
        delete this;
}

void ControlCompanion::emitted()
{
    emitted(0, [] { return PyTuple_New(0); });
}

void ControlCompanion::emitted(int index, const std::function<PyObject*()>& arguments)
{
    pyforma_detail::takeOver(this);
    // Without a wrapper nothing is called, and the GIL is not taken.
    if (!m_callable.load() || !Py_IsInitialized() || _Py_IsFinalizing())
        return;
    ++m_running;
    PyGILState_STATE gil = PyGILState_Ensure();
    // The wrapper clears the field under the GIL before it goes.
    PyObject** field = m_callable.load();
    PyObject* callable = field ? field[index] : nullptr;
    if (callable) {
        // Held for the call: the callable may drop the member, or its wrapper, meanwhile.
        Py_INCREF(callable);
        PyObject* args = arguments();
        PyObject* result = args ? PyObject_Call(callable, args, nullptr) : nullptr;
        if (!result)
            pyforma_detail::reportCallbackFailure();
        Py_XDECREF(result);
        Py_XDECREF(args);
        Py_DECREF(callable);
    }
    PyGILState_Release(gil);
    if (--m_running == 0 && m_detached)
        deleteLater();
}

QStringList controlListTexts(PyObject* list)
{
    QStringList items;
    const Py::FrozenItems frozen(list);
    for (Py_ssize_t i = 0; i < frozen.size(); ++i)
        items.append(QString::fromUtf8(Py::stringAsString(frozen[i])));
    return items;
}

QStringList controlItemTexts(PyObject* args)
{
    PyObject* list = nullptr;
    Py::ArgParseTuple(args, "O!", &PyList_Type, &list);
    return controlListTexts(list);
}

SPushButton::SPushButton(TPushButton* w) : ControlCompanion(w->widget, &w->clicked), wrapper(w)
{
    if (w->widget)
        connect(w->widget, &QAbstractButton::clicked, this, &SPushButton::onClicked);
}

SCheckBox::SCheckBox(TCheckBox* w) : ControlCompanion(w->widget, &w->clicked), wrapper(w)
{
    if (w->widget)
        connect(w->widget, &QAbstractButton::clicked, this, &SCheckBox::onClicked);
}

SRadioButton::SRadioButton(TRadioButton* w) : ControlCompanion(w->widget, &w->clicked), wrapper(w)
{
    if (w->widget)
        connect(w->widget, &QAbstractButton::clicked, this, &SRadioButton::onClicked);
}

SSpinBox::SSpinBox(TSpinBox* w) : ControlCompanion(w->widget, &w->changed), wrapper(w)
{
    if (!w->widget)
        return;
    connect(w->widget, SIGNAL(valueChanged(int)), this, SLOT(onChanged(int)));
    // Typing reports once, when the edit is finished; arrows and steps at once.
    w->widget->setKeyboardTracking(false);
}

SDoubleSpinBox::SDoubleSpinBox(TDoubleSpinBox* w) : ControlCompanion(w->widget, &w->changed), wrapper(w)
{
    if (!w->widget)
        return;
    connect(w->widget, SIGNAL(valueChanged(double)), this, SLOT(onChanged(double)));
    w->widget->setKeyboardTracking(false);
}

SComboBox::SComboBox(TComboBox* w) : ControlCompanion(w->widget, &w->changed), wrapper(w)
{
    if (w->widget)
        connect(w->widget, SIGNAL(currentIndexChanged(int)), this, SLOT(onChanged(int)));
}
