// Forms from Qt Designer descriptions, with the detector widgets of the widget library under
// their own class names, and the module functions that make, find and load windows.
#include "widgets.h"

#include "mainwindow.h"

#include "qmpxframepanel.h"
#include "qmpxframe.h"
#include "qpropertytreeview.h"
#include "qwplot.h"

#include <QAction>
#include <QActionGroup>
#include <QApplication>
#include <QBuffer>
#include <QFile>
#include <QLayout>
#include <QPointer>
#include <QUiLoader>
#include <QXmlStreamReader>

#include <vector>

namespace {

class GuiUiLoader : public QUiLoader
{
public:
    GuiUiLoader() : QUiLoader(nullptr) {}
    ~GuiUiLoader() override = default;

    QWidget* createWidget(const QString& className, QWidget* parent, const QString& name) override
    {
        QWidget* widget = nullptr;
        if (className == QLatin1String("QMpxFrame"))
            widget = new QMpxFrame(parent);
        else if (className == QLatin1String("QWPlot"))
            widget = new QWPlot(parent);
        else if (className == QLatin1String("QMpxFramePanel"))
            widget = new QMpxFramePanel(parent);
        else if (className == QLatin1String("QPropertyTreeView"))
            widget = new QPropertyTreeView(parent);
        else
            return made(QUiLoader::createWidget(className, parent, name));
        widget->setObjectName(name);
        return made(widget);
    }

    QLayout* createLayout(const QString& className, QObject* parent, const QString& name) override
    {
        return made(QUiLoader::createLayout(className, parent, name));
    }

    QAction* createAction(QObject* parent, const QString& name) override
    {
        return made(QUiLoader::createAction(parent, name));
    }

    QActionGroup* createActionGroup(QObject* parent, const QString& name) override
    {
        return made(QUiLoader::createActionGroup(parent, name));
    }

    // Qt's builder lets go of what it made for a step it gives up on (a form whose top widget
    // cannot be made, a second layout it cannot nest, a page its container does not take), and
    // nothing else owns those objects: what was made for this load and has no owner besides
    // the form itself is deleted here.
    void deleteUnowned(const QObject* form)
    {
        for (const QPointer<QObject>& object : m_made)
            if (object && object != form && !object->parent())
                delete object.data();
        m_made.clear();
    }

private:
    template <class T>
    T* made(T* object)
    {
        if (object)
            m_made.emplace_back(object);
        return object;
    }

    std::vector<QPointer<QObject>> m_made;
};

// Qt's form loader trusts the structure of a form: a layout of a class it cannot make (a typo,
// a custom layout, no class at all) leaves it working on a null layout, and the process dies
// with the script. Such a form is refused before the loader sees it, and so is a form this
// reader cannot parse up to the end of its "ui" element: the loader reads on past some faults
// (a closing tag broken across lines) and would build layouts the check never saw. What follows the form is the loader's to judge, as it reads no further.
// The fault, or an empty text for a form the loader may read.
QString formFault(const QByteArray& xml, const QStringList& layouts)
{
    QXmlStreamReader reader(xml);
    int depth = 0;
    while (!reader.atEnd()) {
        const QXmlStreamReader::TokenType token = reader.readNext();
        if (token == QXmlStreamReader::EndElement && --depth == 0 && reader.name() == QLatin1String("ui"))
            return {};
        if (token != QXmlStreamReader::StartElement)
            continue;
        ++depth;
        if (reader.name() != QLatin1String("layout"))
            continue;
        const QString className = reader.attributes().value(QLatin1String("class")).toString();
        if (!layouts.contains(className))
            return QStringLiteral("line %1: no layout of class \"%2\" can be made")
                .arg(reader.lineNumber())
                .arg(className);
    }
    if (reader.hasError())
        return QStringLiteral("line %1, column %2: %3")
            .arg(reader.lineNumber())
            .arg(reader.columnNumber())
            .arg(reader.errorString());
    return {};
}

// The top widget of the form, or null (with a warning naming the source) when the form is
// refused or the loader gives none.
QWidget* loadForm(QByteArray bytes, const QString& source)
{
    GuiUiLoader loader;
    const QString fault = formFault(bytes, loader.availableLayouts());
    if (!fault.isEmpty()) {
        qWarning("Form %s refused: %s", qPrintable(source), qPrintable(fault));
        return nullptr;
    }
    QBuffer buffer(&bytes);
    QWidget* form = loader.load(&buffer, nullptr);
    loader.deleteUnowned(form);
    return form;
}

PyObject* wrapForm(QWidget* form, const char* what)
{
    pyformaOwnWindow(form);
    PyObject* window = initWindow(form);
    if (!window)
        pyformaThrowPending(what);
    return window;
}

// The result of a step that made a window for the caller.
struct WindowObj
{
    const char* path = nullptr;
    QString xml;
    PyObject* result = nullptr;
};

PyObject* resultOf(WindowObj& record)
{
    if (!record.result)
        Py_RETURN_NONE;
    return record.result;
}


} // namespace

void pyformaThrowPending(const char* what)
{
    if (PyErr_Occurred())
        throw Py::PyError(what, Py::NO_RC, Py::getLastError(true, false));
    throw Py::RuntimeError(fmt::format("{}: no object", what));
}

PyObject* loadUIFromFile(const QString& path)
{
    PyformaGilHold gil;
    QFile file(path);
    QByteArray bytes;
    if (file.open(QFile::ReadOnly))
        bytes = file.readAll();
    file.close();
    QWidget* form = bytes.isEmpty() ? nullptr : loadForm(bytes, path);
    if (!form)
        throw Py::Exception("UI->load from file");
    return wrapForm(form, "loadUIFromFile");
}

PyObject* loadUIFromString(const QString& text)
{
    PyformaGilHold gil;
    QWidget* form = loadForm(text.toUtf8(), QStringLiteral("text"));
    if (!form)
        throw Py::Exception("UI->load from string");
    return wrapForm(form, "loadUIFromString");
}

PyObject* Application_MainWindow(PyObject*)
{
    WindowObj record;
    PyformaThreadFunc<WindowObj>::run(
        [](WindowObj* r) {
            auto* window = new MainWindow();
            pyformaOwnWindow(window);
            PyformaGilHold gil;
            r->result = initWindow(window);
            if (!r->result)
                pyformaThrowPending("MainWindow");
        },
        &record, false);
    return resultOf(record);
}

PyObject* Application_getWindow(PyObject*, PyObject* args)
{
    unsigned long long id = 0;
    Py::ArgParseTuple(args, "|K", &id);
    pyforma_detail::requireApplication();
    if (id) {
        TWindow* window = getPyWindowById(id);
        if (!window)
            Py_RETURN_NONE;
        Py_INCREF(reinterpret_cast<PyObject*>(window));
        return reinterpret_cast<PyObject*>(window);
    }
    WindowObj record;
    PyformaThreadFunc<WindowObj>::run(
        [](WindowObj* r) {
            for (QWidget* widget : QApplication::topLevelWidgets()) {
                if (qobject_cast<QMainWindow*>(widget)) {
                    PyformaGilHold gil;
                    r->result = initWindow(widget);
                    if (!r->result)
                        pyformaThrowPending("getWindow");
                    return;
                }
            }
        },
        &record, false);
    return resultOf(record);
}

PyObject* Application_getWidget(PyObject*, PyObject* args)
{
    unsigned long long id = 0;
    Py::ArgParseTuple(args, "K", &id);
    pyforma_detail::requireApplication();
    std::lock_guard<std::recursive_mutex> lock(Py::ObjectStorage::mutex());
    for (const auto& [object, name] : Py::ObjectStorage::_allObjects()) {
        // Every script object keeps its Qt object first after the header.
        struct Head
        {
            PyObject_HEAD
            void* target;
        };
        const auto* head = reinterpret_cast<const Head*>(object);
        if (static_cast<unsigned long long>(reinterpret_cast<quintptr>(head->target)) != id)
            continue;
        // A wrapper whose Qt object is gone never stands for a new one at its address.
        if (!pyforma_detail::widgetAlive(object) && std::string_view(Py_TYPE(object)->tp_name) != "Application")
            continue;
        Py_INCREF(object);
        return object;
    }
    Py_RETURN_NONE;
}

PyObject* Application_loadFromUiFile(PyObject*, PyObject* args)
{
    WindowObj record;
    Py::ArgParseTuple(args, "s", &record.path);
    PyformaThreadFunc<WindowObj>::run([](WindowObj* r) { r->result = loadUIFromFile(QString::fromUtf8(r->path)); },
                                      &record, false);
    return resultOf(record);
}

PyObject* Application_loadFromUiString(PyObject*, PyObject* args)
{
    WindowObj record;
    const char* text = nullptr;
    Py::ArgParseTuple(args, "s", &text);
    record.xml = QString::fromUtf8(text);
    PyformaThreadFunc<WindowObj>::run([](WindowObj* r) { r->result = loadUIFromString(r->xml); }, &record, false);
    return resultOf(record);
}
