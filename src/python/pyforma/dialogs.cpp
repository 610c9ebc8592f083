// The standard dialogs for scripts: message boxes, the yes/no question, text input, the
// choice from a list, and the file and directory dialogs. Every dialog is modal, has no
// parent and runs on the GUI thread; the caller lets the GIL go while it is open (also on
// the GUI thread itself), so other Python threads and the Python callbacks of widgets run
// meanwhile, and waits for the answer without a time limit.
#include "appfunctions.h"

#include "_pyforma"
#include "pyforma.h"

#include "py_sequence.h"
#include "py_utils.h"
#include "qtutils.h"

#include <QFileDialog>
#include <QInputDialog>
#include <QMessageBox>

namespace {

// The GUI-thread step of a dialog with its record, the GIL let go on every path.
template <typename Obj>
void runDialog(void (*step)(Obj*), Obj* record)
{
    PyformaThreadFunc<Obj>::run(step, record, true);
}

void beepFirst(bool beep)
{
    if (beep)
        pyforma_beepFunction();
}

QString text(const char* utf8)
{
    return QString::fromUtf8(utf8);
}

PyObject* strOf(const QString& value)
{
    const QByteArray bytes = value.toUtf8();
    PyObject* result = PyUnicode_FromStringAndSize(bytes.constData(), bytes.size());
    if (!result)
        throw Py::PyError("PyUnicode_FromStringAndSize");
    return result;
}

enum class BoxKind
{
    Information,
    Warning,
    Critical,
};

struct MessageObj
{
    const char* title = nullptr;
    const char* message = nullptr;
    bool beep = false;
    BoxKind kind = BoxKind::Information;
};

constexpr const char* messageKeywords[] = {"title", "message", "beep", nullptr};

PyObject* messageBox(PyObject* args, PyObject* kwargs, BoxKind kind)
{
    MessageObj record;
    int beep = 0;
    Py::ArgParseTupleAndKeywords(args, kwargs, "ss|i", messageKeywords, &record.title, &record.message, &beep);
    record.beep = beep != 0;
    record.kind = kind;
    runDialog<MessageObj>(
        [](MessageObj* r) {
            beepFirst(r->beep);
            const QString title = text(r->title);
            const QString message = text(r->message);
            switch (r->kind) {
            case BoxKind::Information:
                QMessageBox::information(nullptr, title, message, QMessageBox::Ok, QMessageBox::NoButton);
                break;
            case BoxKind::Warning:
                QMessageBox::warning(nullptr, title, message, QMessageBox::Ok, QMessageBox::NoButton);
                break;
            case BoxKind::Critical:
                QMessageBox::critical(nullptr, title, message, QMessageBox::Ok, QMessageBox::NoButton);
                break;
            }
        },
        &record);
    Py_RETURN_NONE;
}

} // namespace

PyObject* Application_showMessage(PyObject*, PyObject* args, PyObject* kwargs)
{
    return messageBox(args, kwargs, BoxKind::Information);
}

PyObject* Application_showWarning(PyObject*, PyObject* args, PyObject* kwargs)
{
    return messageBox(args, kwargs, BoxKind::Warning);
}

PyObject* Application_showError(PyObject*, PyObject* args, PyObject* kwargs)
{
    return messageBox(args, kwargs, BoxKind::Critical);
}

PyObject* Application_showQuestion(PyObject*, PyObject* args, PyObject* kwargs)
{
    struct Obj
    {
        const char* title = nullptr;
        const char* message = nullptr;
        bool beep = false;
        bool yes = false;
    } record;
    int beep = 0;
    Py::ArgParseTupleAndKeywords(args, kwargs, "ss|i", messageKeywords, &record.title, &record.message, &beep);
    record.beep = beep != 0;
    runDialog<Obj>(
        [](Obj* r) {
            beepFirst(r->beep);
            // Closing the box any other way than with Yes counts as No.
            r->yes = QMessageBox::question(nullptr, text(r->title), text(r->message),
                                           QMessageBox::Yes | QMessageBox::No,
                                           QMessageBox::NoButton) == QMessageBox::Yes;
        },
        &record);
    return PyLong_FromLong(record.yes ? 1 : 0);
}

PyObject* Application_inputText(PyObject*, PyObject* args, PyObject* kwargs)
{
    struct Obj
    {
        const char* title = nullptr;
        const char* label = nullptr;
        const char* text = "";
        bool beep = false;
        QString result;
        bool ok = false;
    } record;
    static constexpr const char* keywords[] = {"title", "label", "text", "beep", nullptr};
    int beep = 0;
    Py::ArgParseTupleAndKeywords(args, kwargs, "ss|si", keywords, &record.title, &record.label, &record.text, &beep);
    record.beep = beep != 0;
    runDialog<Obj>(
        [](Obj* r) {
            beepFirst(r->beep);
            r->result = QInputDialog::getText(nullptr, text(r->title), text(r->label), QLineEdit::Normal,
                                              text(r->text), &r->ok, Qt::WindowFlags(), Qt::ImhNone);
        },
        &record);
    if (!record.ok)
        Py_RETURN_NONE;
    return strOf(record.result);
}

PyObject* Application_showItemSelection(PyObject*, PyObject* args, PyObject* kwargs)
{
    struct Obj
    {
        const char* title = nullptr;
        const char* message = nullptr;
        QStringList items;
        int currentIndex = 0;
        bool editable = false;
        bool beep = false;
        QString result;
        bool ok = false;
    } record;
    static constexpr const char* keywords[] = {"title", "message", "listObj", "currentIndex", "editable", "beep",
                                               nullptr};
    PyObject* list = nullptr;
    int editable = 0;
    int beep = 0;
    Py::ArgParseTupleAndKeywords(args, kwargs, "ssO!|iii", keywords, &record.title, &record.message, &PyList_Type,
                                 &list, &record.currentIndex, &editable, &beep);
    record.editable = editable != 0;
    record.beep = beep != 0;
    const Py::FrozenItems items(list);
    const Py_ssize_t count = items.size();
    if (record.currentIndex < 0 || record.currentIndex >= count)
        throw Py::IndexError("Current index is out of range");
    record.items.reserve(count);
    for (Py_ssize_t i = 0; i < count; ++i)
        record.items.append(QString::fromStdString(pyformaText(items[i])));
    runDialog<Obj>(
        [](Obj* r) {
            beepFirst(r->beep);
            r->result = QInputDialog::getItem(nullptr, text(r->title), text(r->message), r->items, r->currentIndex,
                                              r->editable, &r->ok, Qt::WindowFlags(), Qt::ImhNone);
        },
        &record);
    if (!record.ok)
        Py_RETURN_NONE;
    return strOf(record.result);
}

// ---- file and directory dialogs: the standard Qt dialog, its default title, nothing
// remembered between calls ----

namespace {

struct FileObj
{
    const char* dir = nullptr;
    const char* filter = nullptr;
    QString result;
    QString selectedFilter;
};

PyObject* fileDialog(PyObject* args, void (*step)(FileObj*))
{
    FileObj record;
    Py::ArgParseTuple(args, "ss", &record.dir, &record.filter);
    runDialog<FileObj>(step, &record);
    return strOf(record.result);
}

} // namespace

PyObject* Application_getOpenFileName(PyObject*, PyObject* args)
{
    return fileDialog(args, [](FileObj* r) {
        r->result = QFileDialog::getOpenFileName(nullptr, QString(), text(r->dir), text(r->filter), nullptr);
    });
}

PyObject* Application_getSaveFileName(PyObject*, PyObject* args)
{
    return fileDialog(args, [](FileObj* r) {
        r->result = QFileDialog::getSaveFileName(nullptr, QString(), text(r->dir), text(r->filter), nullptr);
    });
}

PyObject* Application_getExistingDirectory(PyObject*, PyObject* args)
{
    struct Obj
    {
        const char* dir = nullptr;
        QString result;
    } record;
    Py::ArgParseTuple(args, "s", &record.dir);
    runDialog<Obj>(
        [](Obj* r) {
            r->result =
                QFileDialog::getExistingDirectory(nullptr, QString(), text(r->dir), QFileDialog::ShowDirsOnly);
        },
        &record);
    return strOf(record.result);
}

PyObject* Application_getSaveFileNameAndFilter(PyObject*, PyObject* args)
{
    FileObj record;
    Py::ArgParseTuple(args, "ss", &record.dir, &record.filter);
    runDialog<FileObj>(
        [](FileObj* r) {
            // Starts empty, so no filter is preselected; Cancel leaves it empty.
            r->result =
                QFileDialog::getSaveFileName(nullptr, QString(), text(r->dir), text(r->filter), &r->selectedFilter);
            if (r->result.isEmpty())
                r->selectedFilter.clear();
            else // a typed extension of another filter's type gives that filter
                r->selectedFilter =
                    saveFilterForName(text(r->filter).split(QStringLiteral(";;")), r->selectedFilter, r->result);
        },
        &record);
    Py::ObjectRef path(strOf(record.result));
    Py::ObjectRef filter(strOf(record.selectedFilter));
    PyObject* pair = PyTuple_Pack(2, path.get(), filter.get());
    if (!pair)
        throw Py::PyError("PyTuple_Pack");
    return pair;
}
