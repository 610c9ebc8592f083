// "ComboBox": the items and the selection of a QComboBox, and the member `changed`, called
// when the user selects another item. A script's own changes are made with the box's
// signals blocked, so they call nothing.
#include "controls.h"


// Wraps a combo box for Python: reads go straight to the widget, while the selection setters block
// its signals first. The companion made in initComboBox listens to currentIndexChanged, which Qt
// emits for changes made by code too, hence the blocking. comboBoxTable fills the type during
// static initialisation and must stay below _comboBox.
WidgetObjectDef<TComboBox> _comboBox("ComboBox", "ComboBox object", "pyforma");
// Null until comboBoxTable is constructed.
PyTypeObject* ComboBoxType = nullptr;

PyObject* initComboBox(QWidget* widget)
{
    return _comboBox.init(widget, [](PyObject*, TComboBox* wrapper) {
        wrapper->companion = makeCompanion<SComboBox>(wrapper);
        wrapper->changed = nullptr;
    });
}

namespace {

PyObject* ComboBox_currentIndex(TComboBox* self)
{
    // Qt gives -1 when the box is empty or nothing is selected.
    return controlInt(self, &QComboBox::currentIndex);
}

PyObject* ComboBox_currentText(TComboBox* self)
{
    QByteArray text;
    // Only Qt data is handled in the lambda; the Python string is built afterwards, as that needs
    // the GIL.
    pyformaGuiCall(self, [&text](QComboBox* w) { text = w->currentText().toUtf8(); });
    return PyUnicode_FromStringAndSize(text.constData(), text.size());
}

PyObject* ComboBox_count(TComboBox* self)
{
    return controlInt(self, &QComboBox::count);
}

PyObject* ComboBox_setCurrentIndex(TComboBox* self, PyObject* args)
{
    int index = 0;
    Py::ArgParseTuple(args, "i", &index);
    // An index outside the items, such as 3 with three items, clears the selection.
    withSignalsBlocked(self, [index](QComboBox* w) { w->setCurrentIndex(index); });
    Py_RETURN_NONE;
}

PyObject* ComboBox_setCurrentText(TComboBox* self, PyObject* args)
{
    const char* text = nullptr;
    Py::ArgParseTuple(args, "s", &text);
    const QString value = QString::fromUtf8(text);
    // An editable box takes any text; otherwise the first item with this text is selected, and no
    // match changes nothing.
    withSignalsBlocked(self, [&value](QComboBox* w) { w->setCurrentText(value); });
    Py_RETURN_NONE;
}

PyObject* ComboBox_setItems(TComboBox* self, PyObject* args)
{
    // The list is converted completely before the box is touched.
    controlReplaceItems(self, controlItemTexts(args));
    Py_RETURN_NONE;
}

struct ComboBoxTable
{
    ComboBoxTable()
    {
        _comboBox._addMethod<&ComboBox_currentIndex>("currentIndex", "currentIndex() -> int")
            ._addMethod<&ComboBox_currentText>("currentText", "currentText() -> str")
            ._addMethod<&ComboBox_count>("count", "count() -> int")
            ._addMethod<&ComboBox_setCurrentIndex>("setCurrentIndex", "setCurrentIndex(index: int)")
            ._addMethod<&ComboBox_setCurrentText>("setCurrentText", "setCurrentText(text: str)")
            ._addMethod<&ComboBox_setItems>("setItems", "setItems(items: List[str])");
        finishControlType(_comboBox, "changed", &TComboBox::changed, "Selected item changed signal");
        ComboBoxType = _comboBox.type();
        widgetInitFuncs()["QComboBox"] = &initComboBox;
    }
};

const ComboBoxTable comboBoxTable;

} // namespace
