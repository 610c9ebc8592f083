// "PropertyTreeView": the type, its rows (added and set by scripts, typed or by the Python
// type of the value), the read-back and the relay of the user's edits to `changed`.
#include "propertytree.h"

#include <QMutexLocker>
#include <QSignalBlocker>
#include <QStringList>
#include <QThread>

#include <functional>
#include <memory>
#include <unordered_map>

namespace {

using AddFunc = PyObject* (*)(TPropertyTreeView*, PyObject*, PyObject*);
using SetFunc = PyObject* (*)(TPropertyTreeView*, PyObject*);

// Declared ahead of their bodies because the two tables below take their addresses. addItem and
// setItemValue look a method up there and hand it their own argument tuple, which works because
// the layouts agree: group, name, value.
PyObject* PropertyTreeView_addInt(TPropertyTreeView* self, PyObject* args, PyObject* kwargs);
PyObject* PropertyTreeView_addString(TPropertyTreeView* self, PyObject* args, PyObject* kwargs);
PyObject* PropertyTreeView_addBool(TPropertyTreeView* self, PyObject* args, PyObject* kwargs);
PyObject* PropertyTreeView_addDouble(TPropertyTreeView* self, PyObject* args, PyObject* kwargs);
PyObject* PropertyTreeView_addList(TPropertyTreeView* self, PyObject* args, PyObject* kwargs);
PyObject* PropertyTreeView_setInt(TPropertyTreeView* self, PyObject* args);
PyObject* PropertyTreeView_setString(TPropertyTreeView* self, PyObject* args);
PyObject* PropertyTreeView_setBool(TPropertyTreeView* self, PyObject* args);
PyObject* PropertyTreeView_setDouble(TPropertyTreeView* self, PyObject* args);
PyObject* PropertyTreeView_setList(TPropertyTreeView* self, PyObject* args);

// Chosen by the exact type name of a value: True is "bool", a subclass of int with a name
// of its own is nothing.
const std::unordered_map<std::string, AddFunc> _addMap = {
    {"int", &PropertyTreeView_addInt},     {"str", &PropertyTreeView_addString},
    {"bool", &PropertyTreeView_addBool},   {"float", &PropertyTreeView_addDouble},
    {"list", &PropertyTreeView_addList},
};
// The setters take no keywords, hence the second function type. A str meant for a list row does
// not go through this table: setItemValue sends it to setListSelectedText.
const std::unordered_map<std::string, SetFunc> _setMap = {
    {"int", &PropertyTreeView_setInt},     {"str", &PropertyTreeView_setString},
    {"bool", &PropertyTreeView_setBool},   {"float", &PropertyTreeView_setDouble},
    {"list", &PropertyTreeView_setList},
};

// Group a_b with name c and group a with name b_c share a key, and so one row.
std::string makeKey(const char* group, const char* name)
{
    return std::string(group) + "_" + name;
}

// The text of the standard library's map lookup, raised as the framework's plain exception.
[[noreturn]] void throwMissingKey()
{
    throw Py::Exception("map::at:  key not found");
}

[[noreturn]] void throwNotAList(const char* group, const char* name)
{
    throw Py::TypeError(fmt::format("Item by group: {} and name {} is not a list", group, name));
}

[[noreturn]] void throwGone(const char* group, const char* name)
{
    throw Py::KeyError(fmt::format("Item by group: {} and name {} no exists", group, name));
}

// Tells whether a row is stored under the pair's key. An empty group or name is refused with
// ValueError rather than answered with false; onChanged ignores rows that lack either name, so
// none may be added. The answer can be out of date once the lock is released, so addRow and setRow
// look again on the GUI thread.
bool exists_key(TPropertyTreeView* self, const char* group, const char* name)
{
    if (!*group || !*name)
        throw Py::ValueError("group or name is empty");
    const std::string key = makeKey(group, name);
    QMutexLocker lock(self->mutex);
    return self->items->count(key) != 0;
}

void check_no_exists(TPropertyTreeView* self, const char* group, const char* name)
{
    if (exists_key(self, group, name))
        throw Py::KeyError(fmt::format("Item by group: {} and name {} exists", group, name));
}

void check_exists(TPropertyTreeView* self, const char* group, const char* name)
{
    if (!exists_key(self, group, name))
        throwGone(group, name);
}

// GUI thread, mutex held.
QEmptyProperty* getGroupOrCreate(TPropertyTreeView* self, const char* group)
{
    // Groups are looked up by their own text, not by the joined key: after addInt("Size", "w"),
    // addInt("Size", "h") finds the heading here and puts a second row under it.
    auto found = self->groups->find(group);
    if (found != self->groups->end())
        return found->second;
    const QString name = QString::fromUtf8(group);
    // The heading stays owned by this function until the model has accepted it. If addProperty
    // refuses, the throw deletes the heading and the map is left as it was, so it cannot point at
    // a deleted row.
    auto heading = std::make_unique<QEmptyProperty>(name);
    if (!self->model->addProperty(heading.get(), name, QString(), true))
        throw Py::RuntimeError(fmt::format("Cannot add the group {}", group));
    // The model owns the heading now. The map gets a plain pointer, good until clear or the
    // deletion of the model.
    QEmptyProperty* row = heading.release();
    (*self->groups)[group] = row;
    return row;
}

// A row's value as the script sees it. The kinds are tried in this order: a double row is
// an integer row too, and a bool row shows "Yes" or "No" in the display role.
struct RowValue
{
    // Other is the starting kind and stays when no cast in readRow matches. Only the field that
    // goes with kind is filled; the others keep their defaults.
    enum Kind { Other, Double, Bool, Int, Text } kind = Other;
    double number = 0;
    int integer = 0;
    bool flag = false;
    QByteArray text;
};

// Copies the value out of the row, so that it can become a Python object later, on another thread
// and without the row.
RowValue readRow(const QProperty* row)
{
    RowValue v;
    // Below the integer test this one would not be reached for a double row, and 2.5 would lose
    // its fraction.
    if (dynamic_cast<const QDoubleProperty*>(row)) {
        v.kind = RowValue::Double;
        v.number = row->data(1, Qt::DisplayRole).toDouble();
    } else if (dynamic_cast<const QBoolProperty*>(row)) {
        v.kind = RowValue::Bool;
        // Role -1 is used because the display text does not convert: QVariant takes a string as
        // false only when it is empty, "0" or "false", so "No" would come back as true.
        v.flag = row->data(1, -1).toBool();
    } else if (dynamic_cast<const QIntegerProperty*>(row)) {
        v.kind = RowValue::Int;
        v.integer = row->data(1, Qt::DisplayRole).toInt();
    } else if (dynamic_cast<const QStringProperty*>(row) || dynamic_cast<const QListProperty*>(row)) {
        v.kind = RowValue::Text;
        v.text = row->data(1, Qt::DisplayRole).toString().toUtf8();
    }
    return v;
}

// New reference; other: what a row of no known kind gives.
PyObject* toPython(const RowValue& v, PyObject* (*other)())
{
    // Needs the GIL, since Python objects are handled here. The fallback is passed as a function,
    // so its object is made only when it is wanted.
    switch (v.kind) {
    case RowValue::Double:
        return PyFloat_FromDouble(v.number);
    case RowValue::Bool:
        return PyBool_FromLong(v.flag);
    case RowValue::Int:
        return PyLong_FromLong(v.integer);
    case RowValue::Text:
        return PyUnicode_FromStringAndSize(v.text.constData(), v.text.size());
    case RowValue::Other:
        break;
    }
    return other();
}

// The fallback of getProperty. The changed callback gets an empty text instead, through
// newEmptyText.
PyObject* newNone()
{
    Py_RETURN_NONE;
}

PyObject* newEmptyText()
{
    return PyUnicode_FromStringAndSize("", 0);
}

// One add: the key checked here and again under the mutex on the GUI thread (another script
// thread may have added it meanwhile); make builds the row, and may refuse, before the group
// is created. The view's signals are blocked while the tree changes.
void addRow(TPropertyTreeView* self, const char* group, const char* name,
            const std::function<QProperty*(const QString& rowName)>& make)
{
    // Empty names are refused here too, through exists_key; the second test, on the GUI thread,
    // covers duplicates only.
    check_no_exists(self, group, name);
    const std::string key = makeKey(group, name);
    const QString rowName = QString::fromUtf8(name);
    // The lambda refers to locals of this frame, so the GUI call has to be finished before addRow
    // returns.
    pyformaGuiCall(self, [&](QPropertyTreeView* view) {
        {
            QMutexLocker lock(self->mutex);
            const QSignalBlocker block(view);
            if (self->items->count(key))
                throw Py::KeyError(fmt::format("Item by group: {} and name {} exists", group, name));
            // The unique_ptr deletes the new row if the heading cannot be added.
            std::unique_ptr<QProperty> row(make(rowName));
            QEmptyProperty* heading = getGroupOrCreate(self, group);
            // The row passes to the heading through addChild. The map keeps a plain pointer to it
            // for later lookups and never deletes it.
            QProperty* added = row.release();
            (*self->items)[key] = added;
            heading->addChild(added);
        }
        // Comes after the inner block, so the mutex is free and the view's signals are as they
        // were before when the change is announced. If the block throws, nothing is announced.
        self->model->setDataChanged();
    });
}

// One set: apply changes the row found under the key, or refuses before changing it. A row
// that a clear took away since the check is reported as missing.
void setRow(TPropertyTreeView* self, const char* group, const char* name,
            const std::function<void(QProperty* row)>& apply)
{
    check_exists(self, group, name);
    const std::string key = makeKey(group, name);
    // A throw from apply, such as the TypeError of listRow, skips setDataChanged, and the locker
    // frees the mutex on the way out.
    pyformaGuiCall(self, [&](QPropertyTreeView*) {
        {
            QMutexLocker lock(self->mutex);
            auto found = self->items->find(key);
            if (found == self->items->end())
                throwGone(group, name);
            apply(found->second);
        }
        self->model->setDataChanged();
    });
}

// Narrows a row to the list kind. Callers use it inside apply ahead of their first change, so a
// row of another kind is left as it was.
QListProperty* listRow(QProperty* row, const char* group, const char* name)
{
    auto* list = dynamic_cast<QListProperty*>(row);
    if (!list)
        throwNotAList(group, name);
    return list;
}

PyObject* PropertyTreeView_addInt(TPropertyTreeView* self, PyObject* args, PyObject* kwargs)
{
    // The names a script can use as keywords, in the order of the format's letters and of the
    // pointers passed to the parser; the null ends the list. A new argument means changing all
    // three together.
    static const char* const keywords[] = {"group", "name", "value", "minimum", "maximum", "editable", nullptr};
    const char* group = nullptr;
    const char* name = nullptr;
    int value = 0;
    int minimum = -1000000;
    int maximum = 1000000;
    int editable = 1;
    // Group and name are required, the rest keep the defaults set above: addInt("Size", "w", 5, 0,
    // 10) asks for the value 5 with the limits 0 and 10, editable. The "i" format refuses an
    // integer that does not fit a C int instead of wrapping it.
    Py::ArgParseTupleAndKeywords(args, kwargs, "ss|iiii", keywords, &group, &name, &value, &minimum, &maximum,
                                 &editable);
    addRow(self, group, name, [&](const QString& rowName) {
        return new QIntegerProperty(rowName, value, minimum, maximum, editable != 0);
    });
    Py_RETURN_NONE;
}

PyObject* PropertyTreeView_addDouble(TPropertyTreeView* self, PyObject* args, PyObject* kwargs)
{
    static const char* const keywords[] = {"group",   "name", "value",    "minimum",
                                           "maximum", "prec", "editable", nullptr};
    const char* group = nullptr;
    const char* name = nullptr;
    double value = 0.0;
    double minimum = -1e300;
    double maximum = 1e300;
    int prec = 1;
    int editable = 1;
    // The "d" letters accept Python ints as well, so 3 arrives as 3.0. The sixth positional
    // argument is prec here, where addInt has editable.
    Py::ArgParseTupleAndKeywords(args, kwargs, "ss|dddii", keywords, &group, &name, &value, &minimum, &maximum,
                                 &prec, &editable);
    addRow(self, group, name, [&](const QString& rowName) {
        return new QDoubleProperty(rowName, value, minimum, maximum, prec, editable != 0);
    });
    Py_RETURN_NONE;
}

PyObject* PropertyTreeView_addBool(TPropertyTreeView* self, PyObject* args, PyObject* kwargs)
{
    static const char* const keywords[] = {"group", "name", "value", "editable", nullptr};
    const char* group = nullptr;
    const char* name = nullptr;
    int value = 0;
    int editable = 1;
    // Both flags are parsed as ints and compared with 0 below, so True, 1 and 5 all give a true
    // row. The "i" format takes a Python bool because bool is a subclass of int.
    Py::ArgParseTupleAndKeywords(args, kwargs, "ss|ii", keywords, &group, &name, &value, &editable);
    addRow(self, group, name,
           [&](const QString& rowName) { return new QBoolProperty(rowName, value != 0, editable != 0); });
    Py_RETURN_NONE;
}

PyObject* PropertyTreeView_addString(TPropertyTreeView* self, PyObject* args, PyObject* kwargs)
{
    static const char* const keywords[] = {"group", "name", "value", "editable", nullptr};
    const char* group = nullptr;
    const char* name = nullptr;
    const char* value = "";
    int editable = 1;
    Py::ArgParseTupleAndKeywords(args, kwargs, "ss|si", keywords, &group, &name, &value, &editable);
    // The parsed pointer is borrowed from the Python string; the QString is a separate copy for
    // the GUI thread to use.
    const QString text = QString::fromUtf8(value);
    addRow(self, group, name,
           [&](const QString& rowName) { return new QStringProperty(rowName, text, editable != 0); });
    Py_RETURN_NONE;
}

PyObject* PropertyTreeView_addList(TPropertyTreeView* self, PyObject* args, PyObject* kwargs)
{
    static const char* const keywords[] = {"group", "name", "values", "editable", "value", nullptr};
    const char* group = nullptr;
    const char* name = nullptr;
    PyObject* values = nullptr;
    int editable = 1;
    const char* value = "";
    // The "O!" format with PyList_Type accepts a list or a subclass of it and gives a borrowed
    // reference. The selected value comes last, so the three arguments of addItem fit this method
    // too.
    Py::ArgParseTupleAndKeywords(args, kwargs, "ssO!|is", keywords, &group, &name, &PyList_Type, &values, &editable,
                                 &value);
    // Tested ahead of the conversion, so that a taken key is reported before anything wrong inside
    // the list.
    check_no_exists(self, group, name);
    // Converted on the script's thread; the lambda below then works on Qt texts and touches no
    // Python object.
    const QStringList choices = controlListTexts(values);
    const QString selected = QString::fromUtf8(value);
    addRow(self, group, name, [&](const QString& rowName) -> QProperty* {
        // With the choices a and b, the value b selects b, no value selects a, and c raises
        // KeyError before a row or heading exists. An empty list is accepted without a value, and
        // then no selection is set; with a value it is refused.
        if (!selected.isEmpty() && !choices.contains(selected, Qt::CaseSensitive))
            throw Py::KeyError("Value is not in list");
        auto row = std::make_unique<QListProperty>(rowName, editable != 0);
        row->setList(choices);
        if (!selected.isEmpty())
            row->setSelectedText(selected);
        else if (!choices.isEmpty())
            row->setSelectedText(choices.first());
        return row.release();
    });
    Py_RETURN_NONE;
}

// The set methods store the value unchanged, whatever the row's kind and limits.
template <typename V>
PyObject* setValue(TPropertyTreeView* self, PyObject* args, const char* format, QVariant (*convert)(V))
{
    const char* group = nullptr;
    const char* name = nullptr;
    V value{};
    // The format has to match V: "ssi" with int, "ssd" with double, "sss" with const char*. The
    // parser writes through a bare pointer, so a mismatch would corrupt value.
    Py::ArgParseTuple(args, format, &group, &name, &value);
    // Converted before the GUI call: a text value still points into the Python string here, while
    // the QVariant carries a copy of it.
    const QVariant stored = convert(value);
    setRow(self, group, name, [&stored](QProperty* row) { row->setValue(stored); });
    Py_RETURN_NONE;
}

PyObject* PropertyTreeView_setInt(TPropertyTreeView* self, PyObject* args)
{
    // V is spelled out because it cannot be deduced from a lambda; once it is known, the lambda
    // converts to the function pointer. The "i" format refuses a float, so 2.5 is an error and not
    // 2.
    return setValue<int>(self, args, "ssi", [](int v) { return QVariant(v); });
}

PyObject* PropertyTreeView_setBool(TPropertyTreeView* self, PyObject* args)
{
    // A nonzero int is stored as the bool true: 5 becomes QVariant(true), not a number.
    return setValue<int>(self, args, "ssi", [](int v) { return QVariant(v != 0); });
}

PyObject* PropertyTreeView_setDouble(TPropertyTreeView* self, PyObject* args)
{
    return setValue<double>(self, args, "ssd", [](double v) { return QVariant(v); });
}

PyObject* PropertyTreeView_setString(TPropertyTreeView* self, PyObject* args)
{
    return setValue<const char*>(self, args, "sss", [](const char* v) { return QVariant(QString::fromUtf8(v)); });
}

PyObject* PropertyTreeView_setList(TPropertyTreeView* self, PyObject* args)
{
    const char* group = nullptr;
    const char* name = nullptr;
    PyObject* values = nullptr;
    Py::ArgParseTuple(args, "ssO!", &group, &name, &PyList_Type, &values);
    // Checked ahead of the conversion, so a missing row is reported before anything wrong inside
    // the list. setRow checks once more, since the row can go in between.
    check_exists(self, group, name);
    const QStringList items = controlListTexts(values);
    setRow(self, group, name, [&](QProperty* row) {
        QListProperty* list = listRow(row, group, name);
        // The kind is tested before the choices are replaced. Given x and y, the row is offered
        // both and x is selected, even if y was selected before.
        list->setList(items);
        // An empty list keeps what was selected.
        if (!items.isEmpty())
            list->setSelectedText(items.first());
    });
    Py_RETURN_NONE;
}

PyObject* PropertyTreeView_setListSelectedText(TPropertyTreeView* self, PyObject* args)
{
    const char* group = nullptr;
    const char* name = nullptr;
    const char* selValue = nullptr;
    Py::ArgParseTuple(args, "sss", &group, &name, &selValue);
    const QString text = QString::fromUtf8(selValue);
    setRow(self, group, name, [&](QProperty* row) { listRow(row, group, name)->setSelectedText(text); });
    Py_RETURN_NONE;
}

PyObject* PropertyTreeView_expandAll(TPropertyTreeView* self)
{
    pyformaGuiCall(self, [](QPropertyTreeView* view) { view->expandAll(); });
    Py_RETURN_NONE;
}

PyObject* PropertyTreeView_collapseAll(TPropertyTreeView* self)
{
    pyformaGuiCall(self, [](QPropertyTreeView* view) { view->collapseAll(); });
    Py_RETURN_NONE;
}

// Read on the GUI thread: the view's editors change the rows there without the mutex.
PyObject* PropertyTreeView_getProperty(TPropertyTreeView* self, PyObject* args)
{
    const char* group = nullptr;
    const char* name = nullptr;
    Py::ArgParseTuple(args, "ss", &group, &name);
    const std::string key = makeKey(group, name);
    // Filled on the GUI thread and read in this frame afterwards, so the call has to wait for its
    // lambda.
    RowValue value;
    pyformaGuiCall(self, [&](QPropertyTreeView*) {
        QMutexLocker lock(self->mutex);
        auto found = self->items->find(key);
        if (found == self->items->end())
            throwMissingKey();
        value = readRow(found->second);
    });
    // The Python object is made back on the script's thread, after the mutex has been released.
    return toPython(value, &newNone);
}

PyObject* PropertyTreeView_setColumnWidth(TPropertyTreeView* self, PyObject* args)
{
    int column = 0;
    int width = 0;
    Py::ArgParseTuple(args, "ii", &column, &width);
    pyformaGuiCall(self, [column, width](QPropertyTreeView* view) { view->setColumnWidth(column, width); });
    Py_RETURN_NONE;
}

PyObject* PropertyTreeView_clear(TPropertyTreeView* self, PyObject*)
{
    // The maps and the model are emptied under one lock, so a thread that holds the mutex cannot
    // find a pointer to a deleted row; the cast in setItemValue counts on this. The headings go as
    // well, and the next add builds its group anew.
    pyformaGuiCall(self, [self](QPropertyTreeView*) {
        QMutexLocker lock(self->mutex);
        self->groups->clear();
        self->items->clear();
        self->model->clear();
        self->model->setDataChanged();
    });
    Py_RETURN_NONE;
}

PyObject* PropertyTreeView_itemExists(TPropertyTreeView* self, PyObject* args)
{
    const char* group = nullptr;
    const char* name = nullptr;
    Py::ArgParseTuple(args, "ss", &group, &name);
    // An empty group or name raises ValueError here instead of giving False.
    return PyBool_FromLong(exists_key(self, group, name));
}

PyObject* PropertyTreeView_addItem(TPropertyTreeView* self, PyObject* args, PyObject* kwargs)
{
    const char* group = nullptr;
    const char* name = nullptr;
    PyObject* value = nullptr;
    // Exactly three positional arguments are read here. Keywords are passed on unread, so
    // maximum=10 beside an int value reaches addInt as its upper limit.
    Py::ArgParseTuple(args, "ssO", &group, &name, &value);
    // None has the type name "NoneType", which is not in the table, so it ends in the exception
    // below.
    auto found = _addMap.find(Py_TYPE(value)->tp_name);
    if (found == _addMap.end())
        throw Py::BaseException("Unsupported type");
    return found->second(self, args, kwargs);
}

PyObject* PropertyTreeView_setItemValue(TPropertyTreeView* self, PyObject* args, PyObject*)
{
    const char* group = nullptr;
    const char* name = nullptr;
    PyObject* value = nullptr;
    Py::ArgParseTuple(args, "ssO", &group, &name, &value);
    // The row is looked up before the value's type, so a missing row is reported first even when
    // the type is unsupported as well.
    bool isList = false;
    {
        // A row's kind never changes, and under the mutex no clear deletes it.
        const std::string key = makeKey(group, name);
        // The lock has to end with this block. The setter called below waits for the GUI thread,
        // which takes the same mutex in setRow; holding it any longer would leave the two threads
        // waiting for each other.
        QMutexLocker lock(self->mutex);
        auto row = self->items->find(key);
        if (row == self->items->end())
            throwMissingKey();
        isList = dynamic_cast<QListProperty*>(row->second) != nullptr;
    }
    const std::string typeName = Py_TYPE(value)->tp_name;
    auto found = _setMap.find(typeName);
    if (found == _setMap.end())
        throw Py::BaseException("Unsupported type");
    // On a list row with the choices a and b, the text "b" selects b, while a list value replaces
    // the choices. On a row of another kind "b" goes to setString and is stored.
    if (isList && typeName == "str")
        return PropertyTreeView_setListSelectedText(self, args);
    return found->second(self, args);
}

} // namespace

// The base class gets the address of changed, not its value, since the member is still null here
// and the script sets it later. The new model is also stored in the Python object, where addRow,
// setRow and clear reach it.
SPropertyTreeView::SPropertyTreeView(TPropertyTreeView* t)
    : ControlCompanion(t->widget, &t->changed), view(t->widget), model(new QPropertyModel())
{
    t->model = model;
    if (view)
        view->setModel(model);
    connect(model, &QAbstractItemModel::dataChanged, this, &SPropertyTreeView::onChanged);
}

// The QPointer reads null if the view was destroyed first; the model is deleted either way. A
// living view is taken off the model before the delete, unless it shows another model by then.
SPropertyTreeView::~SPropertyTreeView()
{
    if (view && view->model() == model)
        view->setModel(nullptr);
    delete model;
}

// Setting w under Size to 7 in the view gives the call changed("Size", "w", 7).
void SPropertyTreeView::onChanged(const QModelIndex& topLeft, const QModelIndex&)
{
    // A script's own changes end with a change that names no cell: only edits get here.
    if (!topLeft.isValid() || topLeft.row() < 0 || topLeft.column() < 0 || topLeft.model() != model)
        return;
    const QProperty* row = model->getProperty(topLeft);
    if (!row || row == model->rootProperty())
        return;
    const QProperty* parent = row->getParent();
    const QByteArray group = parent ? parent->getName().toUtf8() : QByteArray();
    const QByteArray name = row->getName().toUtf8();
    // Headings hang from the nameless root.
    if (group.isEmpty() || name.isEmpty())
        return;
    // The names and the value are all copies from here on, because the callback may clear the tree
    // and so delete the row while it runs.
    const RowValue value = readRow(row);
    QMutexLocker lock(&callMutex);
    // The "N" format hands the new reference from toPython to the tuple, where "O" would leak it;
    // if toPython gives null, Py_BuildValue fails with that error. The casts matter because "s#"
    // reads a Py_ssize_t from the variable arguments.
    emitted(0, [&] {
        return Py_BuildValue("(s#s#N)", group.constData(), static_cast<Py_ssize_t>(group.size()), name.constData(),
                             static_cast<Py_ssize_t>(name.size()), toPython(value, &newEmptyText));
    });
}

// Filled by the table object at the end of the file. That object has to come later, since globals
// in one file are initialised from top to bottom.
WidgetObjectDef<TPropertyTreeView> _propTreeView("PropertyTreeView", "PropertyTreeView object", "pyforma");

PyObject* initPropertyTreeView(QWidget* widget)
{
    // The relay is made last, because its constructor fills t->model, which is reset to null
    // above. Without a widget both relay and model stay null.
    return _propTreeView.init(widget, [](PyObject*, TPropertyTreeView* t) {
        t->relay = nullptr;
        t->model = nullptr;
        t->changed = nullptr;
        t->groups = new std::map<std::string, QEmptyProperty*>();
        t->items = new std::map<std::string, QProperty*>();
        if (t->widget)
            t->relay = makeCompanion<SPropertyTreeView>(t);
    });
}

// Copes with an object made without a widget: its relay is null and is skipped, and both delete
// and Py_CLEAR accept null.
void PropertyTreeView_pydealloc(TPropertyTreeView* self)
{
    // The relay calls nothing from here on, and takes the model and its rows along on the
    // view's thread; a script thread does not wait for that.
    if (self->relay) {
        self->relay->detach();
        self->relay = nullptr;
    }
    self->model = nullptr;
    // The rows the maps point at belong to the model.
    delete self->items;
    delete self->groups;
    self->items = nullptr;
    self->groups = nullptr;
    delete self->mutex;
    self->mutex = nullptr;
    // Dropped only after detach, because the relay was given the address of this member.
    Py_CLEAR(self->changed);
    PyObject* object = reinterpret_cast<PyObject*>(self);
    // The last step, as it frees the memory that holds the fields above.
    Py_TYPE(object)->tp_free(object);
}

namespace {

// The constructor registers the methods, then the changed member and the dealloc function, and
// only then creates the type from the completed definition.
struct PropertyTreeViewTable
{
    PropertyTreeViewTable()
    {
        // getItemValue is getProperty under a second name, so both raise for a missing row and
        // give None for a row of unknown kind.
        _propTreeView._addMethod<&PropertyTreeView_expandAll>("expandAll", "expandAll()")
            ._addMethod<&PropertyTreeView_collapseAll>("collapseAll", "collapseAll()")
            ._addMethod<&PropertyTreeView_addString>("addString", "addString(group, name, value, isEditable=True)")
            ._addMethod<&PropertyTreeView_addList>("addList", "addList(group, name, [values], isEditable=True)")
            ._addMethod<&PropertyTreeView_addInt>("addInt", "addInt(group, name, value, min, max, isEditable=True)")
            ._addMethod<&PropertyTreeView_addDouble>("addDouble",
                                                     "addDouble(group, name, value, min, max, prec, isEditable=True)")
            ._addMethod<&PropertyTreeView_addBool>("addBool", "addBool(group, name, value, isEditable=True)")
            ._addMethod<&PropertyTreeView_getProperty>("getProperty", "getProperty(group, name)")
            ._addMethod<&PropertyTreeView_setInt>("setInt", "setInt(group, name, value)")
            ._addMethod<&PropertyTreeView_setDouble>("setDouble", "setDouble(group, name, value)")
            ._addMethod<&PropertyTreeView_setBool>("setBool", "setBool(group, name, value)")
            ._addMethod<&PropertyTreeView_setString>("setString", "setString(group, name, value)")
            ._addMethod<&PropertyTreeView_setList>("setList", "setList(group, name, [values])")
            ._addMethod<&PropertyTreeView_setListSelectedText>("setListSelectedText",
                                                               "setListSelectedText(group, name, selValue)")
            ._addMethod<&PropertyTreeView_setColumnWidth>("setColumnWidth", "setColumnWidth(column, width)")
            ._addMethod<&PropertyTreeView_clear>("clear", "clear()")
            ._addMethod<&PropertyTreeView_itemExists>("itemExists", "itemExists(group, name) -> bool")
            ._addMethod<&PropertyTreeView_addItem>("addItem", "addItem(group, name, value: Any)")
            ._addMethod<&PropertyTreeView_getProperty>("getItemValue", "getItemValue(group, name)")
            ._addMethod<&PropertyTreeView_setItemValue>("setItemValue", "setItemValue(group, name, value: Any)");
        _propTreeView.addMember("changed", &TPropertyTreeView::changed, "Edit changed signal");
        _propTreeView.setDeallocFunc(&PropertyTreeView_pydealloc);
        pyformaCreateType(_propTreeView);
        // Filed under the Qt class name, which ties widgets of that class to initPropertyTreeView.
        widgetInitFuncs()["QPropertyTreeView"] = &initPropertyTreeView;
    }
};

// Exists for what its constructor does while the library loads.
const PropertyTreeViewTable propertyTreeViewTable;

} // namespace
