// "ListWidget": the text items of a QListWidget, the rows a script selects and checks, and
// the member `changed`, called when the user changes the selection. The widget is switched
// to extended selection when it is wrapped, so that rows are selected one by one without
// taking the others out.
#include "controls.h"

#include <QListWidget>

#include <vector>

class SListWidget;

struct TListWidget
{
    PyObject_HEAD
    QListWidget* widget;
    SListWidget* bridge;
    PyObject* changed;
};

class SListWidget : public ControlCompanion
{
    Q_OBJECT
public:
    explicit SListWidget(TListWidget* w) : ControlCompanion(w->widget, &w->changed), wrapper(w)
    {
        if (!w->widget)
            return;
        connect(w->widget, SIGNAL(itemSelectionChanged()), this, SLOT(onChanged()));
        w->widget->setSelectionMode(QAbstractItemView::ExtendedSelection);
    }
    TListWidget* wrapper;
public slots:
    void onChanged() { emitted(); }
};

WidgetObjectDef<TListWidget> _listWidget("ListWidget", "ListWidget object", "pyforma");

PyObject* initListWidget(QWidget* widget)
{
    return _listWidget.init(widget, [](PyObject*, TListWidget* wrapper) {
        wrapper->bridge = makeCompanion<SListWidget>(wrapper);
        wrapper->changed = nullptr;
    });
}

namespace {

// The rows whose items answer the test, ascending.
template <typename Test>
PyObject* rowsWhere(TListWidget* self, Test test)
{
    std::vector<int> rows;
    pyformaGuiCall(self, [&rows, &test](QListWidget* w) {
        for (int row = 0; row < w->count(); ++row)
            if (test(w->item(row)))
                rows.push_back(row);
    });
    PyObject* list = PyList_New(static_cast<Py_ssize_t>(rows.size()));
    if (!list)
        throw Py::PyError("ListWidget");
    for (size_t i = 0; i < rows.size(); ++i)
        PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), PyLong_FromLong(rows[i]));
    return list;
}

// The item of an existing row, on the GUI thread; any other row touches nothing.
QListWidgetItem* itemAt(QListWidget* w, int row, const char* method)
{
    QListWidgetItem* item = row >= 0 && row < w->count() ? w->item(row) : nullptr;
    if (!item)
        throw Py::IndexError(fmt::format("{}: row {} is not in the list ({} items)", method, row, w->count()));
    return item;
}

PyObject* ListWidget_selectedIndexes(TListWidget* self, PyObject*)
{
    return rowsWhere(self, [](QListWidgetItem* item) { return item->isSelected(); });
}

PyObject* ListWidget_checkedIndexes(TListWidget* self, PyObject*)
{
    return rowsWhere(self, [](QListWidgetItem* item) {
        return item->data(Qt::CheckStateRole).value<Qt::CheckState>() == Qt::Checked;
    });
}

PyObject* ListWidget_itemText(TListWidget* self, PyObject* args)
{
    int row = 0;
    Py::ArgParseTuple(args, "i", &row);
    QByteArray text;
    pyformaGuiCall(self, [row, &text](QListWidget* w) {
        text = itemAt(w, row, "itemText")->data(Qt::DisplayRole).toString().toUtf8();
    });
    return PyUnicode_FromStringAndSize(text.constData(), text.size());
}

PyObject* ListWidget_setItems(TListWidget* self, PyObject* args)
{
    controlReplaceItems(self, controlItemTexts(args));
    Py_RETURN_NONE;
}

PyObject* ListWidget_setItemChecked(TListWidget* self, PyObject* args)
{
    int row = 0, checked = 0;
    Py::ArgParseTuple(args, "ii", &row, &checked);
    pyformaGuiCall(self, [row, checked](QListWidget* w) {
        itemAt(w, row, "setItemChecked")->setCheckState(checked ? Qt::Checked : Qt::Unchecked);
    });
    Py_RETURN_NONE;
}

// The script's own selection reaches no callback.
PyObject* ListWidget_setItemSelected(TListWidget* self, PyObject* args)
{
    int row = 0, selected = 0;
    Py::ArgParseTuple(args, "ii", &row, &selected);
    withSignalsBlocked(self, [row, selected](QListWidget* w) {
        itemAt(w, row, "setItemSelected")->setSelected(selected != 0);
    });
    Py_RETURN_NONE;
}

struct ListWidgetTable
{
    ListWidgetTable()
    {
        _listWidget._addMethod<&ListWidget_selectedIndexes>("selectedIndexes", "selectedIndexes()")
            ._addMethod<&ListWidget_checkedIndexes>("checkedIndexes", "checkedIndexes()")
            ._addMethod<&ListWidget_itemText>("itemText", "itemText(index)")
            ._addMethod<&ListWidget_setItems>("setItems", "setItems([items])")
            ._addMethod<&ListWidget_setItemChecked>("setItemChecked", "setItemChecked(index, checked)")
            ._addMethod<&ListWidget_setItemSelected>("setItemSelected", "setItemSelected(index, selected)");
        finishControlType(_listWidget, "changed", &TListWidget::changed, "Selected item changed signal");
        widgetInitFuncs()["QListWidget"] = &initListWidget;
    }
};

const ListWidgetTable listWidgetTable;

} // namespace

#include "listwidget.moc"
