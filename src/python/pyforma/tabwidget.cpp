// "TabWidget": the tabs of a form's QTabWidget and the member `changed`, called when the
// current tab changes, except through setCurrentIndex and removeTab, which block the
// widget's signals. Indices go to Qt unchecked: Qt ignores a missing tab.
#include "controls.h"

#include <QTabWidget>

class STabWidget;

struct TTabWidget
{
    PyObject_HEAD
    QTabWidget* widget;
    STabWidget* bridge;
    PyObject* changed;
};

class STabWidget : public ControlCompanion
{
    Q_OBJECT
public:
    explicit STabWidget(TTabWidget* w) : ControlCompanion(w->widget, &w->changed), wrapper(w)
    {
        if (w->widget)
            connect(w->widget, SIGNAL(currentChanged(int)), this, SLOT(onChanged(int)));
    }
    TTabWidget* wrapper;
public slots:
    void onChanged(int) { emitted(); }
};

WidgetObjectDef<TTabWidget> _tabWidget("TabWidget", "TabWidget object", "pyforma");

PyObject* initTabWidget(QWidget* widget)
{
    return _tabWidget.init(widget, [](PyObject*, TTabWidget* wrapper) {
        wrapper->bridge = makeCompanion<STabWidget>(wrapper);
        wrapper->changed = nullptr;
    });
}

namespace {

int indexOf(PyObject* args)
{
    int index = 0;
    Py::ArgParseTuple(args, "i", &index);
    return index;
}

PyObject* tabString(TTabWidget* self, PyObject* args, QString (QTabWidget::*getter)(int) const)
{
    const int index = indexOf(args);
    QByteArray text;
    pyformaGuiCall(self, [&text, index, getter](QTabWidget* w) { text = (w->*getter)(index).toUtf8(); });
    return PyUnicode_FromStringAndSize(text.constData(), text.size());
}

PyObject* setTabString(TTabWidget* self, PyObject* args, void (QTabWidget::*setter)(int, const QString&))
{
    int index = 0;
    const char* text = nullptr;
    Py::ArgParseTuple(args, "is", &index, &text);
    const QString value = QString::fromUtf8(text);
    pyformaGuiCall(self, [&value, index, setter](QTabWidget* w) {
        (w->*setter)(index, value);
        w->update();
    });
    Py_RETURN_NONE;
}

PyObject* TabWidget_currentIndex(TTabWidget* self)
{
    return controlInt(self, &QTabWidget::currentIndex);
}

PyObject* TabWidget_setCurrentIndex(TTabWidget* self, PyObject* args)
{
    const int index = indexOf(args);
    withSignalsBlocked(self, [index](QTabWidget* w) { w->setCurrentIndex(index); });
    Py_RETURN_NONE;
}

PyObject* TabWidget_count(TTabWidget* self)
{
    return controlInt(self, &QTabWidget::count);
}

PyObject* TabWidgeti_setTabVisible(TTabWidget* self, PyObject* args)
{
    int index = 0, visible = 0;
    Py::ArgParseTuple(args, "ii", &index, &visible);
    pyformaGuiCall(self, [index, visible](QTabWidget* w) {
        w->setTabVisible(index, visible != 0);
        w->update();
    });
    Py_RETURN_NONE;
}

PyObject* TabWidgeti_isTabVisible(TTabWidget* self, PyObject* args)
{
    const int index = indexOf(args);
    bool visible = false;
    pyformaGuiCall(self, [&visible, index](QTabWidget* w) { visible = w->isTabVisible(index); });
    return PyBool_FromLong(visible);
}

PyObject* TabWidget_setTabText(TTabWidget* self, PyObject* args)
{
    return setTabString(self, args, &QTabWidget::setTabText);
}

PyObject* TabWidgeti_tabText(TTabWidget* self, PyObject* args)
{
    return tabString(self, args, &QTabWidget::tabText);
}

PyObject* TabWidgeti_setTabToolTip(TTabWidget* self, PyObject* args)
{
    return setTabString(self, args, &QTabWidget::setTabToolTip);
}

PyObject* TabWidgeti_tabToolTip(TTabWidget* self, PyObject* args)
{
    return tabString(self, args, &QTabWidget::tabToolTip);
}

// The page is the widget of a live widget object of the module, nothing else. The first tab
// of an empty widget becomes current and calls `changed`: nothing is blocked here.
PyObject* TabWidget_addTab(TTabWidget* self, PyObject* args)
{
    PyObject* object = nullptr;
    const char* name = nullptr;
    Py::ArgParseTuple(args, "Os", &object, &name);
    pyforma_detail::widgetGuard(self);
    QPointer<QObject> page;
    if (!pyforma_detail::widgetOfObject(object, "addTab", page))
        Py_RETURN_NONE;
    const QString text = QString::fromUtf8(name);
    pyformaGuiCall(self, [&page, &text](QTabWidget* w) {
        auto* widget = qobject_cast<QWidget*>(page.data());
        if (!widget)
            throw Py::RuntimeError(pyforma_detail::deletedWidgetText);
        // A page that holds the tab widget would become its own ancestor.
        if (widget == w || widget->isAncestorOf(w))
            throw Py::ValueError("addTab: the page holds the tab widget itself");
        w->addTab(widget, text);
    });
    Py_RETURN_NONE;
}

// The page stays, without its tab.
PyObject* TabWidget_removeTab(TTabWidget* self, PyObject* args)
{
    const int index = indexOf(args);
    withSignalsBlocked(self, [index](QTabWidget* w) { w->removeTab(index); });
    Py_RETURN_NONE;
}

struct TabWidgetTable
{
    TabWidgetTable()
    {
        _tabWidget._addMethod<&TabWidget_currentIndex>("currentIndex", "currentIndex() -> int")
            ._addMethod<&TabWidget_setCurrentIndex>("setCurrentIndex", "setCurrentIndex(index: int)")
            ._addMethod<&TabWidget_count>("count", "count() -> int")
            ._addMethod<&TabWidgeti_setTabVisible>("setTabVisible", "setTabVisible(index: int, visible: bool)")
            ._addMethod<&TabWidgeti_isTabVisible>("isTabVisible", "isTabVisible(index: int) -> bool")
            ._addMethod<&TabWidget_setTabText>("setTabText", "setTabText(index: int, text: str)")
            ._addMethod<&TabWidgeti_tabText>("tabText", "tabText(index: int) -> str")
            ._addMethod<&TabWidgeti_setTabToolTip>("setTabToolTip", "setTabToolTip(index: int, tooltip: str)")
            ._addMethod<&TabWidgeti_tabToolTip>("tabToolTip", "tabToolTip(index: int) -> str")
            ._addMethod<&TabWidget_addTab>("addTab", "addTab(widget,name)")
            ._addMethod<&TabWidget_removeTab>("removeTab", "removeTab(index)");
        finishControlType(_tabWidget, "changed", &TTabWidget::changed, "Selected item changed signal");
        widgetInitFuncs()["QTabWidget"] = &initTabWidget;
    }
};

const TabWidgetTable tabWidgetTable;

} // namespace

#include "tabwidget.moc"
