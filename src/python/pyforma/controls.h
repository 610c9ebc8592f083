// The control types of the module: "Label", "LineEdit", "PushButton", "CheckBox",
// "RadioButton", "SpinBox", "DoubleSpinBox" and "ComboBox" (here), "ListWidget", "TextEdit",
// "TabWidget", "ToolButton", "ProgressBar" and "Slider" (each in its own file). The controls
// with a signal keep a companion object beside the wrapper: connected to the widget's
// signal, it calls the Python callable in the wrapper's member `clicked` or `changed` on the
// widget's thread, with the GIL taken for the call. Everything but the companions' slots runs
// with the GIL held.
#pragma once

#include "widgets.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QLabel>
#include <QLineEdit>
#include <QObject>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QStringList>
#include <QThread>

#include <atomic>
#include <functional>

// What every companion does. It belongs to the widget's thread (the GUI thread). Its wrapper
// lets go of it with detach(), under the GIL: from then on its slot calls nothing, and it is
// deleted on its own thread (at once when no slot of it runs, else once the slot is done).
class ControlCompanion : public QObject
{
public:
    // callable: the wrapper's callable field, or the first of its consecutive callable fields.
    ControlCompanion(QObject* widget, PyObject** callable);
    ~ControlCompanion() override;

    // GIL held. The companion must not be used by the caller afterwards.
    void detach();

protected:
    // The body of every slot: calls the callable with no arguments, its failure printed.
    void emitted();
    // The same for callable field number index (from the first), with the argument tuple that
    // arguments builds under the GIL (null with the Python error set when it cannot). The
    // member is read under the GIL only: the wrapper may be freed on another thread meanwhile.
    void emitted(int index, const std::function<PyObject*()>& arguments);

private:
    // Cleared (under the GIL) when the wrapper goes.
    std::atomic<PyObject**> m_callable;
    // Slots of this companion under way, and whether it was detached meanwhile; its thread only.
    int m_running = 0;
    bool m_detached = false;
};

struct TLabel
{
    PyObject_HEAD
    QLabel* widget;
};

struct TLineEdit
{
    PyObject_HEAD
    QLineEdit* widget;
};

class SPushButton;
class SCheckBox;
class SRadioButton;
class SSpinBox;
class SDoubleSpinBox;
class SComboBox;

struct TPushButton
{
    PyObject_HEAD
    QPushButton* widget;
    SPushButton* companion;
    PyObject* clicked;
};

struct TCheckBox
{
    PyObject_HEAD
    QCheckBox* widget;
    SCheckBox* companion;
    PyObject* clicked;
};

struct TRadioButton
{
    PyObject_HEAD
    QRadioButton* widget;
    SRadioButton* companion;
    PyObject* clicked;
};

struct TSpinBox
{
    PyObject_HEAD
    QSpinBox* widget;
    SSpinBox* companion;
    PyObject* changed;
};

struct TDoubleSpinBox
{
    PyObject_HEAD
    QDoubleSpinBox* widget;
    SDoubleSpinBox* companion;
    PyObject* changed;
};

struct TComboBox
{
    PyObject_HEAD
    QComboBox* widget;
    SComboBox* companion;
    PyObject* changed;
};

class SPushButton : public ControlCompanion
{
    Q_OBJECT
public:
    explicit SPushButton(TPushButton* wrapper);
    TPushButton* wrapper;
public slots:
    void onClicked() { emitted(); }
};

class SCheckBox : public ControlCompanion
{
    Q_OBJECT
public:
    explicit SCheckBox(TCheckBox* wrapper);
    TCheckBox* wrapper;
public slots:
    void onClicked() { emitted(); }
};

class SRadioButton : public ControlCompanion
{
    Q_OBJECT
public:
    explicit SRadioButton(TRadioButton* wrapper);
    TRadioButton* wrapper;
public slots:
    void onClicked() { emitted(); }
};

class SSpinBox : public ControlCompanion
{
    Q_OBJECT
public:
    explicit SSpinBox(TSpinBox* wrapper);
    TSpinBox* wrapper;
public slots:
    void onChanged(int) { emitted(); }
};

class SDoubleSpinBox : public ControlCompanion
{
    Q_OBJECT
public:
    explicit SDoubleSpinBox(TDoubleSpinBox* wrapper);
    TDoubleSpinBox* wrapper;
public slots:
    void onChanged(double) { emitted(); }
};

class SComboBox : public ControlCompanion
{
    Q_OBJECT
public:
    explicit SComboBox(TComboBox* wrapper);
    TComboBox* wrapper;
public slots:
    void onChanged(int) { emitted(); }
};

extern WidgetObjectDef<TLabel> _label;
extern WidgetObjectDef<TLineEdit> _lineEdit;
extern WidgetObjectDef<TPushButton> _pushButton;
extern WidgetObjectDef<TCheckBox> _checkBox;
extern WidgetObjectDef<TRadioButton> _radioButton;
extern WidgetObjectDef<TSpinBox> _spinBox;
extern WidgetObjectDef<TDoubleSpinBox> _doubleSpinBox;
extern WidgetObjectDef<TComboBox> _comboBox;

// New references, or null with the Python error set. GIL held.
PyObject* initLabel(QWidget* widget);
PyObject* initLineEdit(QWidget* widget);
PyObject* initPushButton(QWidget* widget);
PyObject* initCheckBox(QWidget* widget);
PyObject* initRadioButton(QWidget* widget);
PyObject* initSpinBox(QWidget* widget);
PyObject* initDoubleSpinBox(QWidget* widget);
PyObject* initComboBox(QWidget* widget);
PyObject* initListWidget(QWidget* widget);
PyObject* initTextEdit(QWidget* widget);
PyObject* initTabWidget(QWidget* widget);
PyObject* initToolButton(QWidget* widget);
PyObject* initProgressBar(QWidget* widget);
PyObject* initSlider(QWidget* widget);

// A new companion of the wrapper, made on its widget's thread: a companion made elsewhere and
// connected while the widget emits could be reached before it is complete. GIL held; let go
// while another thread makes it.
template <typename S, typename T>
S* makeCompanion(T* wrapper)
{
    QObject* widget = wrapper->widget;
    if (!widget || QThread::currentThread() == widget->thread())
        return new S(wrapper);
    struct Record
    {
        S* made = nullptr;
    } record;
    PyformaThreadFunc<Record>::run([wrapper](Record* r) { r->made = new S(wrapper); }, &record, true);
    return record.made;
}

// A window factory: a new parentless, hidden widget, made and wrapped on the GUI thread (the
// companion of its wrapper is made there as well), the GIL taken there for the wrapping. A
// wrapping that fails there raises its own Python error on the caller. The window itself
// takes no part: one whose widget is gone makes controls like any other. With a title (the
// UTF-8 text of the argument), the widget is built with that text.
template <typename W, bool Titled>
PyObject* makeWindowWidget(const char* what, const char* title)
{
    struct Obj
    {
        const char* title;
        const char* what;
        W* control = nullptr;
        PyObject* result = nullptr;
    } record{title, what};
    PyformaThreadFunc<Obj>::run(
        [](Obj* r) {
            const PyformaGilHold gil;
            if constexpr (Titled)
                r->control = new W(QString::fromUtf8(r->title));
            else
                r->control = new W(static_cast<QWidget*>(nullptr));
            r->result = getPyObjectForQWdiget(r->control);
            if (!r->result)
                pyformaThrowPending(r->what);
        },
        &record, true);
    return record.result;
}

template <typename W>
PyObject* newWindowWidget(const char* what)
{
    return makeWindowWidget<W, false>(what, nullptr);
}

// The same with the title of the one str argument ("s": no NUL in it).
template <typename W>
PyObject* newTitledWindowWidget(PyObject* args, const char* what)
{
    const char* title = nullptr;
    Py::ArgParseTuple(args, "s", &title);
    return makeWindowWidget<W, true>(what, title);
}

// The text of a widget read on the GUI thread, as a Python str.
template <typename W>
PyObject* controlText(W* wrapper)
{
    QByteArray text;
    pyformaGuiCall(wrapper, [&text](auto* w) { text = w->text().toUtf8(); });
    return PyUnicode_FromStringAndSize(text.constData(), text.size());
}

// setText(text) with "s", run on the GUI thread.
template <typename W>
PyObject* controlSetText(W* wrapper, PyObject* args)
{
    const char* text = nullptr;
    Py::ArgParseTuple(args, "s", &text);
    const QString value = QString::fromUtf8(text);
    pyformaGuiCall(wrapper, [&value](auto* w) { w->setText(value); });
    Py_RETURN_NONE;
}

// An int the widget gives, read on the GUI thread.
template <typename W, typename G>
PyObject* controlInt(W* wrapper, G getter)
{
    int value = 0;
    pyformaGuiCall(wrapper, [&value, &getter](auto* w) { value = static_cast<int>((w->*getter)()); });
    return PyLong_FromLong(value);
}

// The texts of a list's items, every element converted before any widget is touched, so
// that a refused one leaves the widget as it was. A str gives its text up to its first NUL, a
// bytes object its bytes. Converting them runs no Python code, so the list cannot change
// meanwhile. GIL held.
QStringList controlListTexts(PyObject* list);
// The same for the one list argument ("O!" with the list type).
QStringList controlItemTexts(PyObject* args);

// Runs fn(widget) on the GUI thread with the widget's signals blocked, so that a script's
// own change reaches no callback. The signals are unblocked afterwards, also when fn throws.
template <typename W, typename F>
void withSignalsBlocked(W* wrapper, F&& fn)
{
    pyformaGuiCall(wrapper, [&fn](auto* w) {
        w->blockSignals(true);
        struct Unblock
        {
            QObject* object;
            ~Unblock() { object->blockSignals(false); }
        } unblock{w};
        fn(w);
    });
}

// The items of a combo box or list widget replaced by the texts, the widget's signals blocked.
template <typename W>
void controlReplaceItems(W* wrapper, const QStringList& items)
{
    withSignalsBlocked(wrapper, [&items](auto* w) {
        w->clear();
        for (const QString& item : items)
            w->insertItem(w->count(), item);
    });
}

// The release of a control with a companion (named bridge in the frame and value types): the
// companion let go, the wrapper's mutex and callables dropped; the widget stays.
template <typename T>
void releaseControl(T* wrapper)
{
    auto letGo = [](auto*& companion) {
        if (companion) {
            companion->detach();
            companion = nullptr;
        }
    };
    if constexpr (requires { wrapper->bridge; })
        letGo(wrapper->bridge);
    else
        letGo(wrapper->companion);
    if constexpr (requires { wrapper->mutex; }) {
        delete wrapper->mutex;
        wrapper->mutex = nullptr;
    }
    if constexpr (requires { wrapper->clicked; })
        Py_CLEAR(wrapper->clicked);
    if constexpr (requires { wrapper->changed; })
        Py_CLEAR(wrapper->changed);
    if constexpr (requires { wrapper->selRectsChanged; })
        Py_CLEAR(wrapper->selRectsChanged);
    if constexpr (requires { wrapper->zoomRectChanged; })
        Py_CLEAR(wrapper->zoomRectChanged);
    PyObject* object = reinterpret_cast<PyObject*>(wrapper);
    Py_TYPE(object)->tp_free(object);
}

// Finishes a control type with a companion: its member, its release, the common methods.
template <typename T>
void finishControlType(WidgetObjectDef<T>& definition, const char* member, PyObject* T::*field, const char* doc)
{
    definition.addMember(member, field, doc);
    definition.setDeallocFunc(&releaseControl<T>);
    pyformaCreateType(definition);
}
