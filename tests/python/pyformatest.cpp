// A test-only extension module beside pyforma.so: widget types built with the widget
// template over QLabel (one with the common release, one with its own), over QWidget (two
// types that share the QWidget filter), and the helpers a script needs to make, poke and
// delete widgets, to read the filters and to look at resources. Built again with
// PYFORMATEST_BROKEN, where one type cannot be readied, for the import failure, and with
// PYFORMATEST_PANEL, which adds the frame panel (and so its own copy of the icons).
#include "controls.h"
#include "modalclose.h"
#include "widgets.h"
#include "wplot.h"

#include "py_logger_type.h"
#include "py_module_def.h"
#ifdef PYFORMATEST_PANEL
#include "qmpxframepanel.h"
#include "qmpximage.h"
#endif

#include <QApplication>
#include <QCloseEvent>
#include <QElapsedTimer>
#include <QFileDialog>
#include <QInputDialog>
#include <QImageReader>
#include <QLabel>
#include <QAbstractSpinBox>
#include <QLineEdit>
#include <QMouseEvent>
#include <QListWidget>
#include <QPixmap>
#include <QProgressBar>
#include <QSlider>
#include <QTabBar>
#include <QTabWidget>
#include <QTimer>
#include <QToolButton>
#include <QTest>
#include <QThread>

#include <map>
#include <string>
#include <vector>

struct TTestLabel
{
    PyObject_HEAD
    QLabel* widget;
};

struct TOwnLabel
{
    PyObject_HEAD
    QLabel* widget;
};

namespace {

// A label that counts the presses and closes it is given.
class ProbeLabel : public QLabel
{
public:
    int presses = 0;
    int closes = 0;

protected:
    void mousePressEvent(QMouseEvent* event) override
    {
        // The accepted flag stays as the filter left it.
        ++presses;
        (void)event;
    }
    void closeEvent(QCloseEvent* event) override
    {
        ++closes;
        QLabel::closeEvent(event);
    }
};

#if defined(PYFORMATEST_BROKEN)
Py::ModuleDefinition moduleDef("pyformatest_broken", "Test module whose type is refused");
#elif defined(PYFORMATEST_PANEL)
Py::ModuleDefinition moduleDef("pyformatest_panel", "Test module with the frame panel");
#else
Py::ModuleDefinition moduleDef("pyformatest", "Test module of the widget template");
#endif
WidgetObjectDef<TTestLabel> labelDef("Label", "Label object", "pyformatest");
WidgetObjectDef<TOwnLabel> ownLabelDef("OwnLabel", "OwnLabel object", "pyformatest");

template <typename W>
W* widgetOf(PyObject* args)
{
    unsigned long long id = 0;
    Py::ArgParseTuple(args, "K", &id);
    return reinterpret_cast<W*>(static_cast<quintptr>(id));
}

unsigned long long idOf(const QObject* object)
{
    return static_cast<unsigned long long>(reinterpret_cast<quintptr>(object));
}

// newLabel(name="") -> id: a top-level probe label of 100 x 30.
PyObject* newLabel(PyObject*, PyObject* args)
{
    const char* name = "";
    Py::ArgParseTuple(args, "|s", &name);
    auto* label = new ProbeLabel();
    label->setObjectName(QString::fromUtf8(name));
    label->resize(100, 30);
    return PyLong_FromUnsignedLongLong(idOf(label));
}

PyObject* newWidget(PyObject*, PyObject*)
{
    auto* widget = new QWidget();
    return PyLong_FromUnsignedLongLong(idOf(widget));
}

template <typename T, WidgetObjectDef<T>& Def>
PyObject* wrap(PyObject*, PyObject* args)
{
    QWidget* widget = widgetOf<QWidget>(args);
    PyObject* object = Def.init(widget);
    if (!object)
        throw Py::PyError("init");
    return object;
}

// The module's own plain types, from the module's library.
PyObject* widgetObject(PyObject*, PyObject* args)
{
    PyObject* object = initWidget(widgetOf<QWidget>(args));
    if (!object)
        throw Py::PyError("initWidget");
    return object;
}

PyObject* windowObject(PyObject*, PyObject* args)
{
    PyObject* object = initWindow(widgetOf<QWidget>(args));
    if (!object)
        throw Py::PyError("initWindow");
    return object;
}

PyObject* groupBoxObject(PyObject*, PyObject* args)
{
    PyObject* object = initGroupBox(widgetOf<QWidget>(args));
    if (!object)
        throw Py::PyError("initGroupBox");
    return object;
}

PyObject* newGroupBox(PyObject*, PyObject*)
{
    auto* box = new QGroupBox(QStringLiteral("title"));
    return PyLong_FromUnsignedLongLong(idOf(box));
}

PyObject* windowTitle(PyObject*, PyObject* args)
{
    return PyUnicode_FromString(widgetOf<QWidget>(args)->windowTitle().toUtf8().constData());
}

PyObject* groupBoxTitle(PyObject*, PyObject* args)
{
    return PyUnicode_FromString(widgetOf<QGroupBox>(args)->title().toUtf8().constData());
}

// A parentless grid layout (owned by the widget it is set on, if any).
PyObject* newGridLayout(PyObject*, PyObject*)
{
    PyObject* object = initGridLayout(new QGridLayout());
    if (!object)
        throw Py::PyError("initGridLayout");
    return object;
}

PyObject* layoutOfWidget(PyObject*, PyObject* args)
{
    return PyLong_FromUnsignedLongLong(idOf(widgetOf<QWidget>(args)->layout()));
}

PyObject* cellOf(PyObject*, PyObject* args)
{
    unsigned long long layoutId = 0;
    unsigned long long widgetId = 0;
    Py::ArgParseTuple(args, "KK", &layoutId, &widgetId);
    auto* layout = reinterpret_cast<QGridLayout*>(static_cast<quintptr>(layoutId));
    const int index = layout->indexOf(reinterpret_cast<QWidget*>(static_cast<quintptr>(widgetId)));
    if (index < 0)
        Py_RETURN_NONE;
    int row = 0, column = 0, rowSpan = 0, columnSpan = 0;
    layout->getItemPosition(index, &row, &column, &rowSpan, &columnSpan);
    return Py_BuildValue("(iiii)", row, column, rowSpan, columnSpan);
}

PyObject* deleteWidget(PyObject*, PyObject* args)
{
    delete widgetOf<QWidget>(args);
    Py_RETURN_NONE;
}

// press(id) -> [presses seen by the label, accepted flag after delivery]
PyObject* press(PyObject*, PyObject* args)
{
    auto* label = widgetOf<ProbeLabel>(args);
    QMouseEvent event(QEvent::MouseButtonPress, QPointF(5, 5), QPointF(5, 5), QPointF(5, 5), Qt::LeftButton,
                      Qt::LeftButton, Qt::NoModifier);
    event.setAccepted(true);
    {
        // Handlers take the GIL themselves.
        pyforma_detail::GilRelease release(true);
        QCoreApplication::sendEvent(label, &event);
    }
    return Py_BuildValue("(iO)", label->presses, event.isAccepted() ? Py_True : Py_False);
}

// close(id) -> closes the label got
PyObject* closeWidget(PyObject*, PyObject* args)
{
    auto* label = widgetOf<ProbeLabel>(args);
    {
        pyforma_detail::GilRelease release(true);
        label->close();
    }
    return PyLong_FromLong(label->closes);
}

PyObject* processEvents(PyObject*, PyObject* args)
{
    int milliseconds = 0;
    Py::ArgParseTuple(args, "|i", &milliseconds);
    {
        pyforma_detail::GilRelease release(true);
        QCoreApplication::processEvents(QEventLoop::AllEvents, milliseconds);
        QCoreApplication::sendPostedEvents();
    }
    Py_RETURN_NONE;
}

// handlerOf(id) -> the registered handler or None (label filter)
PyObject* handlerOf(PyObject*, PyObject* args)
{
    PyObject* handler = EventFilter<QLabel>::getInstance()->_getHandler(widgetOf<QObject>(args));
    if (!handler)
        Py_RETURN_NONE;
    Py_INCREF(handler);
    return handler;
}

PyObject* handlerCount(PyObject*, PyObject*)
{
    return PyLong_FromSize_t(EventFilter<QLabel>::getInstance()->handlerCount());
}

PyObject* listOf(const std::vector<int>& values)
{
    PyObject* list = PyList_New(0);
    for (int value : values) {
        PyObject* item = PyLong_FromLong(value);
        PyList_Append(list, item);
        Py_DECREF(item);
    }
    return list;
}

PyObject* labelEventTypes(PyObject*, PyObject*)
{
    return listOf(EventFilter<QLabel>::getInstance()->eventTypes());
}

PyObject* widgetEventTypes(PyObject*, PyObject*)
{
    return listOf(EventFilter<QWidget>::getInstance()->eventTypes());
}

// grab(id, path) -> saved: the widget as it is painted now, as a PNG file.
PyObject* grabWidget(PyObject*, PyObject* args)
{
    unsigned long long id = 0;
    const char* path = nullptr;
    Py::ArgParseTuple(args, "Ks", &id, &path);
    auto* widget = reinterpret_cast<QWidget*>(static_cast<quintptr>(id));
    bool saved = false;
    {
        pyforma_detail::GilRelease release(true);
        for (int i = 0; i < 10; ++i)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        saved = widget->grab().save(QString::fromUtf8(path), "PNG");
    }
    return PyBool_FromLong(saved);
}

// resourceImage(path) -> [format, width, height] or None
PyObject* resourceImage(PyObject*, PyObject* args)
{
    const char* path = nullptr;
    Py::ArgParseTuple(args, "s", &path);
    QImageReader reader(QString::fromUtf8(path));
    const QByteArray format = reader.format();
    const QImage image = reader.read();
    if (image.isNull())
        Py_RETURN_NONE;
    return Py_BuildValue("(s#ii)", format.constData(), static_cast<Py_ssize_t>(format.size()), image.width(),
                         image.height());
}

// postAppEvent(type): posts a plain event of that type to the application object. From another
// thread the event is made and posted on the GUI thread: the hand-over of a queued call is one
// the ThreadSanitizer tree knows of, that of an event of a built-in type is not.
PyObject* postAppEvent(PyObject*, PyObject* args)
{
    int type = 0;
    Py::ArgParseTuple(args, "i", &type);
    QCoreApplication* app = QCoreApplication::instance();
    const auto post = [app, type] { QCoreApplication::postEvent(app, new QEvent(QEvent::Type(type))); };
    if (QThread::currentThread() == app->thread())
        post();
    else
        QMetaObject::invokeMethod(app, post, Qt::QueuedConnection);
    Py_RETURN_NONE;
}

PyObject* objectName(PyObject*, PyObject* args)
{
    return PyUnicode_FromString(widgetOf<QObject>(args)->objectName().toUtf8().constData());
}

// appNames() -> [organization name, application name, keyboard input interval]
PyObject* appNames(PyObject*, PyObject*)
{
    return Py_BuildValue("[ssi]", QCoreApplication::organizationName().toUtf8().constData(),
                         QCoreApplication::applicationName().toUtf8().constData(),
                         QApplication::keyboardInputInterval());
}

// focusedEdit() -> id: a shown line edit that has the keyboard focus (or 0 when the
// platform gave it none).
PyObject* focusedEdit(PyObject*, PyObject*)
{
    auto* edit = new QLineEdit();
    {
        pyforma_detail::GilRelease release(true);
        edit->show();
        edit->activateWindow();
        edit->setFocus();
        for (int i = 0; i < 20 && QApplication::focusWidget() != edit; ++i)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return PyLong_FromUnsignedLongLong(QApplication::focusWidget() == edit ? idOf(edit) : 0);
}

// click(id): a left click on the widget, as the user makes it.
PyObject* clickWidget(PyObject*, PyObject* args)
{
    auto* widget = widgetOf<QWidget>(args);
    pyforma_detail::GilRelease release(true);
    // Near the left edge: on a check box or radio button that is the indicator.
    QTest::mouseClick(widget, Qt::LeftButton, Qt::NoModifier, QPoint(qMin(8, widget->width() / 2), widget->height() / 2));
    Py_RETURN_NONE;
}

// typeText(id, text): the keys of the text typed over the widget's text, then Return.
PyObject* typeText(PyObject*, PyObject* args)
{
    unsigned long long id = 0;
    const char* text = nullptr;
    Py::ArgParseTuple(args, "Ks", &id, &text);
    auto* widget = reinterpret_cast<QWidget*>(static_cast<quintptr>(id));
    const QString keys = QString::fromUtf8(text);
    pyforma_detail::GilRelease release(true);
    // The field's text is selected first, so the keys replace it.
    if (auto* box = qobject_cast<QAbstractSpinBox*>(widget))
        box->selectAll();
    else if (auto* edit = qobject_cast<QLineEdit*>(widget))
        edit->selectAll();
    QTest::keyClicks(widget, keys);
    QTest::keyClick(widget, Qt::Key_Return);
    Py_RETURN_NONE;
}

// key(id, key): one key (a Qt key code) pressed and released on the widget.
PyObject* keyWidget(PyObject*, PyObject* args)
{
    unsigned long long id = 0;
    int key = 0;
    Py::ArgParseTuple(args, "Ki", &id, &key);
    auto* widget = reinterpret_cast<QWidget*>(static_cast<quintptr>(id));
    pyforma_detail::GilRelease release(true);
    QTest::keyClick(widget, Qt::Key(key));
    Py_RETURN_NONE;
}

// labelColors(id) -> [foreground, background] of the label's palette, as #rrggbb.
PyObject* labelColors(PyObject*, PyObject* args)
{
    auto* label = widgetOf<QLabel>(args);
    const QPalette palette = label->palette();
    return Py_BuildValue("[ss]", palette.color(label->foregroundRole()).name().toUtf8().constData(),
                         palette.color(label->backgroundRole()).name().toUtf8().constData());
}

PyObject* keyboardTracking(PyObject*, PyObject* args)
{
    return PyBool_FromLong(widgetOf<QAbstractSpinBox>(args)->keyboardTracking());
}

// pushButton(id), spinBox(id): wrappers made by this module's own copy of the control
// types, whose references the script alone holds (a form's window keeps its children's).
PyObject* pushButtonObject(PyObject*, PyObject* args)
{
    PyObject* object = initPushButton(widgetOf<QWidget>(args));
    if (!object)
        throw Py::PyError("initPushButton");
    return object;
}

PyObject* spinBoxObject(PyObject*, PyObject* args)
{
    PyObject* object = initSpinBox(widgetOf<QWidget>(args));
    if (!object)
        throw Py::PyError("initSpinBox");
    return object;
}

// clickRow(id, row, modifiers=0): a left click on the row of a list widget, with Qt's
// keyboard modifiers held.
PyObject* clickRow(PyObject*, PyObject* args)
{
    unsigned long long id = 0;
    int row = 0, modifiers = 0;
    Py::ArgParseTuple(args, "Ki|i", &id, &row, &modifiers);
    auto* list = reinterpret_cast<QListWidget*>(static_cast<quintptr>(id));
    pyforma_detail::GilRelease release(true);
    const QRect rect = list->visualItemRect(list->item(row));
    QTest::mouseClick(list->viewport(), Qt::LeftButton, Qt::KeyboardModifiers(modifiers), rect.center());
    Py_RETURN_NONE;
}

// clickTab(id, index): a left click on a tab of a tab widget.
PyObject* clickTab(PyObject*, PyObject* args)
{
    unsigned long long id = 0;
    int index = 0;
    Py::ArgParseTuple(args, "Ki", &id, &index);
    auto* tabs = reinterpret_cast<QTabWidget*>(static_cast<quintptr>(id));
    pyforma_detail::GilRelease release(true);
    QTest::mouseClick(tabs->tabBar(), Qt::LeftButton, Qt::NoModifier, tabs->tabBar()->tabRect(index).center());
    Py_RETURN_NONE;
}

PyObject* selectionMode(PyObject*, PyObject* args)
{
    return PyLong_FromLong(widgetOf<QAbstractItemView>(args)->selectionMode());
}

// The value signals a progress bar emitted since watchBar(id).
std::map<QProgressBar*, int>& barSignals()
{
    static std::map<QProgressBar*, int> counts;
    return counts;
}

PyObject* watchBar(PyObject*, PyObject* args)
{
    auto* bar = widgetOf<QProgressBar>(args);
    barSignals()[bar] = 0;
    QObject::connect(bar, &QProgressBar::valueChanged, bar, [bar] { ++barSignals()[bar]; });
    Py_RETURN_NONE;
}

PyObject* barSignalCount(PyObject*, PyObject* args)
{
    return PyLong_FromLong(barSignals()[widgetOf<QProgressBar>(args)]);
}

// The parent of a widget (0 without one).
PyObject* parentOf(PyObject*, PyObject* args)
{
    return PyLong_FromUnsignedLongLong(idOf(widgetOf<QWidget>(args)->parentWidget()));
}

// answerModal(className, accept, text='', path='') arms the answer to the next modal window,
// given on the GUI thread's timer (call it from the GUI thread): the window must come within
// 10 s and be of that class; it is grabbed to path (when given, after its first paint), given
// the text (the chosen item of an input dialog, the file name of a file dialog) and accepted
// or rejected. A window of another class, or none, fails the answer; every modal window is
// then closed, so that the call waiting in it returns. answered() gives what each answer did.
std::vector<std::string>& answers()
{
    static std::vector<std::string> list;
    return list;
}

class ModalAnswer : public QObject
{
public:
    ModalAnswer(QString className, bool accept, QString text, QString path)
        : m_className(std::move(className)), m_accept(accept), m_text(std::move(text)), m_path(std::move(path))
    {
        m_clock.start();
        connect(&m_timer, &QTimer::timeout, this, &ModalAnswer::tick);
        m_timer.start(20);
    }

private:
    void finish(const std::string& what)
    {
        answers().push_back(what);
        m_timer.stop();
        deleteLater();
    }

    void tick()
    {
        QWidget* w = QApplication::activeModalWidget();
        if (!w || !w->isVisible()) {
            if (m_clock.elapsed() > 10000)
                finish("no modal window within 10 s");
            return;
        }
        const QString seen = QString::fromLatin1(w->metaObject()->className());
        if (seen != m_className) {
            closeAllModal();
            finish("another window: " + seen.toStdString());
            return;
        }
        // One tick for the first paint before a grab.
        if (!m_path.isEmpty() && !m_painted) {
            m_painted = true;
            return;
        }
        std::string what = seen.toStdString() + " \"" + w->windowTitle().toStdString() + "\"";
        if (!m_path.isEmpty())
            what += w->grab().save(m_path, "PNG") ? " grabbed" : " not grabbed";
        auto* dialog = static_cast<QDialog*>(w);
        if (auto* input = qobject_cast<QInputDialog*>(w); input && !m_text.isEmpty())
            input->setTextValue(m_text);
        if (auto* files = qobject_cast<QFileDialog*>(w); files && !m_text.isEmpty()) {
            // Typed as a user would: a file that does not exist yet is not selectable.
            if (auto* edit = files->findChild<QLineEdit*>("fileNameEdit"))
                edit->setText(m_text);
            else
                files->selectFile(m_text);
        }
        if (m_accept)
            dialog->accept();
        else
            dialog->reject();
        finish(what + (m_accept ? " accepted" : " rejected"));
    }

    QString m_className;
    bool m_accept;
    QString m_text;
    QString m_path;
    bool m_painted = false;
    QElapsedTimer m_clock;
    QTimer m_timer;
};

PyObject* answerModal(PyObject*, PyObject* args)
{
    const char* className = nullptr;
    int accept = 0;
    const char* text = "";
    const char* path = "";
    Py::ArgParseTuple(args, "si|ss", &className, &accept, &text, &path);
    new ModalAnswer(QString::fromUtf8(className), accept != 0, QString::fromUtf8(text), QString::fromUtf8(path));
    Py_RETURN_NONE;
}

PyObject* answered(PyObject*, PyObject*)
{
    PyObject* list = PyList_New(0);
    for (const std::string& what : answers()) {
        PyObject* item = PyUnicode_FromString(what.c_str());
        PyList_Append(list, item);
        Py_DECREF(item);
    }
    answers().clear();
    return list;
}

// widgetCount() -> the number of widgets alive in the application
PyObject* widgetCount(PyObject*, PyObject*)
{
    return PyLong_FromSsize_t(QApplication::allWidgets().size());
}

// valueControl(id): a wrapper of a slider, list, tab widget or tool button made by this
// module's own copy of those types, whose references the script alone holds.
PyObject* valueControlObject(PyObject*, PyObject* args)
{
    auto* widget = widgetOf<QWidget>(args);
    PyObject* object = nullptr;
    if (qobject_cast<QSlider*>(widget))
        object = initSlider(widget);
    else if (qobject_cast<QListWidget*>(widget))
        object = initListWidget(widget);
    else if (qobject_cast<QTabWidget*>(widget))
        object = initTabWidget(widget);
    else if (qobject_cast<QToolButton*>(widget))
        object = initToolButton(widget);
    else
        throw Py::TypeError("valueControl: not a slider, list, tab widget or tool button");
    if (!object)
        throw Py::PyError("valueControl");
    return object;
}

// plot(id): the WPlot of a plot widget, the live one or a new one (a form keeps the
// wrappers of its children, so a script cannot drop them and ask again).
PyObject* plotObject(PyObject*, PyObject* args)
{
    auto* widget = widgetOf<QWidget>(args);
    // By name: this module and pyforma each hold their own copy of the plot's meta-object.
    if (!widget->inherits("QWPlot"))
        throw Py::TypeError("plot: not a plot");
    PyObject* object = initWPlot(widget);
    if (!object)
        throw Py::PyError("plot");
    return object;
}

// getLogger(name) -> the logger of that name, to turn its console output on.
PyObject* getLogger(PyObject*, PyObject* args)
{
    const char* name = nullptr;
    Py::ArgParseTuple(args, "s", &name);
    return Py::initLogger(name);
}

#ifdef PYFORMATEST_PANEL
// The first descendant of a widget whose meta-object has this class name (the widget itself
// included). The frame widgets of pyforma.so are other copies of the same classes than this
// module's, so they are found by name, and read through this module's declarations.
QWidget* descendantOfClass(QWidget* widget, const char* className)
{
    if (std::string_view(widget->metaObject()->className()) == className)
        return widget;
    for (QWidget* child : widget->findChildren<QWidget*>())
        if (std::string_view(child->metaObject()->className()) == className)
            return child;
    return nullptr;
}

// childSize(id, className) -> [width, height] of that descendant, or None.
PyObject* childSize(PyObject*, PyObject* args)
{
    unsigned long long id = 0;
    const char* className = nullptr;
    Py::ArgParseTuple(args, "Ks", &id, &className);
    QWidget* child = descendantOfClass(reinterpret_cast<QWidget*>(static_cast<quintptr>(id)), className);
    if (!child)
        Py_RETURN_NONE;
    return Py_BuildValue("[ii]", child->width(), child->height());
}

// childVisible(id, className) -> whether that descendant is shown within the widget, or None.
PyObject* childVisible(PyObject*, PyObject* args)
{
    unsigned long long id = 0;
    const char* className = nullptr;
    Py::ArgParseTuple(args, "Ks", &id, &className);
    auto* widget = reinterpret_cast<QWidget*>(static_cast<quintptr>(id));
    QWidget* child = descendantOfClass(widget, className);
    if (!child)
        Py_RETURN_NONE;
    return PyBool_FromLong(child->isVisibleTo(widget));
}

// The point of a frame's image widget over data pixel (x, y), or (-1, -1).
QPoint imagePointOf(QMpxImage* image, int x, int y)
{
    for (int sy = 0; sy < image->height(); ++sy)
        for (int sx = 0; sx < image->width(); ++sx) {
            const QPointF data = image->screenPointToRealPoint(QPointF(sx, sy));
            if (int(data.x()) == x && int(data.y()) == y)
                return QPoint(sx, sy);
        }
    return QPoint(-1, -1);
}

QMpxImage* imageOf(unsigned long long id)
{
    QWidget* widget = descendantOfClass(reinterpret_cast<QWidget*>(static_cast<quintptr>(id)), "QMpxImage");
    return static_cast<QMpxImage*>(widget);
}

// pressData(id, x, y, button) -> whether a point over data pixel (x, y) of the frame (or the
// panel's frame) was found and pressed there with the button (1 left, 2 right, 4 middle).
PyObject* pressData(PyObject*, PyObject* args)
{
    unsigned long long id = 0;
    int x = 0;
    int y = 0;
    int button = 1;
    Py::ArgParseTuple(args, "Kii|i", &id, &x, &y, &button);
    QMpxImage* image = imageOf(id);
    if (!image)
        Py_RETURN_FALSE;
    const QPoint point = imagePointOf(image, x, y);
    if (point.x() < 0)
        Py_RETURN_FALSE;
    pyforma_detail::GilRelease release(true);
    QTest::mousePress(image, Qt::MouseButton(button), Qt::NoModifier, point);
    QTest::mouseRelease(image, Qt::MouseButton(button), Qt::NoModifier, point);
    Py_RETURN_TRUE;
}

// selectData(id, x1, y1, x2, y2) -> whether the frame's image was dragged with Ctrl held from
// over data pixel (x1, y1) to over (x2, y2), which adds a selection rectangle.
PyObject* selectData(PyObject*, PyObject* args)
{
    unsigned long long id = 0;
    int x1 = 0, y1 = 0, x2 = 0, y2 = 0;
    Py::ArgParseTuple(args, "Kiiii", &id, &x1, &y1, &x2, &y2);
    QMpxImage* image = imageOf(id);
    if (!image)
        Py_RETURN_FALSE;
    const QPoint from = imagePointOf(image, x1, y1);
    const QPoint to = imagePointOf(image, x2, y2);
    if (from.x() < 0 || to.x() < 0)
        Py_RETURN_FALSE;
    pyforma_detail::GilRelease release(true);
    QTest::mousePress(image, Qt::LeftButton, Qt::ControlModifier, from);
    QMouseEvent move(QEvent::MouseMove, QPointF(to), image->mapToGlobal(QPointF(to)), Qt::NoButton, Qt::LeftButton,
                     Qt::ControlModifier);
    QCoreApplication::sendEvent(image, &move);
    QTest::mouseRelease(image, Qt::LeftButton, Qt::ControlModifier, to);
    Py_RETURN_TRUE;
}

// toolbarState(id) -> [[text, visible] per toolbar action of a frame panel, ["menu", visible]
// per menu button], in the order they were made
PyObject* toolbarState(PyObject*, PyObject* args)
{
    QWidget* panel = widgetOf<QWidget>(args);
    PyObject* list = PyList_New(0);
    for (QObject* child : panel->findChildren<QObject*>()) {
        if (auto* action = qobject_cast<QAction*>(child)) {
            static const QStringList toolbarActions{"Save...", "Show Grid", "Rotate clockwise", "Under warning",
                                                    "Over warning"};
            if (!toolbarActions.contains(action->text()))
                continue;
            PyObject* row = Py_BuildValue("[sO]", action->text().toUtf8().constData(),
                                          action->isVisible() ? Py_True : Py_False);
            PyList_Append(list, row);
            Py_DECREF(row);
        } else if (auto* button = qobject_cast<QToolButton*>(child)) {
            // The toolbar's own overflow button is not one of the panel's.
            if (!button->menu() || button->objectName() == "qt_toolbar_ext_button")
                continue;
            PyObject* row = Py_BuildValue("[sO]", "menu", button->isVisibleTo(panel) ? Py_True : Py_False);
            PyList_Append(list, row);
            Py_DECREF(row);
        }
    }
    return list;
}

// grabFramePanel(path, width, height) -> saved: the frame panel shown and grabbed.
PyObject* grabFramePanel(PyObject*, PyObject* args)
{
    const char* path = nullptr;
    int width = 640;
    int height = 120;
    Py::ArgParseTuple(args, "s|ii", &path, &width, &height);
    auto* panel = new QMpxFramePanel();
    panel->resize(width, height);
    panel->show();
    for (int i = 0; i < 10; ++i)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    const bool saved = panel->grab().save(QString::fromUtf8(path), "PNG");
    delete panel;
    return PyBool_FromLong(saved);
}
#endif

struct Tables
{
    Tables()
    {
        moduleDef._addMethod<&newLabel>("newLabel", "newLabel(name='') -> id")
            ._addMethod<&newWidget>("newWidget", "newWidget() -> id")
            ._addMethod<&wrap<TTestLabel, labelDef>>("label", "label(id) -> Label")
            ._addMethod<&wrap<TOwnLabel, ownLabelDef>>("ownLabel", "ownLabel(id) -> OwnLabel")
            ._addMethod<&widgetObject>("widget", "widget(id) -> Widget")
            ._addMethod<&groupBoxObject>("groupBox", "groupBox(id) -> GroupBox")
            ._addMethod<&newGroupBox>("newGroupBox", "newGroupBox() -> id")
            ._addMethod<&groupBoxTitle>("groupBoxTitle", "groupBoxTitle(id) -> str")
            ._addMethod<&windowTitle>("windowTitle", "windowTitle(id) -> str")
            ._addMethod<&newGridLayout>("newGridLayout", "newGridLayout() -> GridLayout")
            ._addMethod<&layoutOfWidget>("layoutOf", "layoutOf(id) -> layout id or 0")
            ._addMethod<&cellOf>("cellOf", "cellOf(layout id, widget id) -> [row, column, rowSpan, columnSpan]")
            ._addMethod<&windowObject>("window", "window(id) -> Window")
            ._addMethod<&deleteWidget>("deleteWidget", "deleteWidget(id)")
            ._addMethod<&press>("press", "press(id) -> (presses, accepted)")
            ._addMethod<&closeWidget>("close", "close(id) -> closes")
            ._addMethod<&processEvents>("processEvents", "processEvents(ms=0)")
            ._addMethod<&handlerOf>("handlerOf", "handlerOf(id)")
            ._addMethod<&handlerCount>("handlerCount", "handlerCount() -> int")
            ._addMethod<&labelEventTypes>("labelEventTypes", "labelEventTypes() -> list")
            ._addMethod<&widgetEventTypes>("widgetEventTypes", "widgetEventTypes() -> list")
            ._addMethod<&grabWidget>("grab", "grab(id, path) -> saved")
            ._addMethod<&resourceImage>("resourceImage", "resourceImage(path)")
            ._addMethod<&postAppEvent>("postAppEvent", "postAppEvent(type)")
            ._addMethod<&objectName>("objectName", "objectName(id) -> str")
            ._addMethod<&focusedEdit>("focusedEdit", "focusedEdit() -> id")
            ._addMethod<&appNames>("appNames", "appNames() -> [organization, application, interval]")
            ._addMethod<&getLogger>("getLogger", "getLogger(name) -> InternalLogger")
            ._addMethod<&clickWidget>("click", "click(id)")
            ._addMethod<&pushButtonObject>("pushButton", "pushButton(id) -> PushButton")
            ._addMethod<&spinBoxObject>("spinBox", "spinBox(id) -> SpinBox")
            ._addMethod<&typeText>("typeText", "typeText(id, text)")
            ._addMethod<&keyWidget>("key", "key(id, key)")
            ._addMethod<&labelColors>("labelColors", "labelColors(id) -> [foreground, background]")
            ._addMethod<&keyboardTracking>("keyboardTracking", "keyboardTracking(id) -> bool")
            ._addMethod<&clickRow>("clickRow", "clickRow(id, row, modifiers=0)")
            ._addMethod<&clickTab>("clickTab", "clickTab(id, index)")
            ._addMethod<&selectionMode>("selectionMode", "selectionMode(id) -> int")
            ._addMethod<&watchBar>("watchBar", "watchBar(id)")
            ._addMethod<&barSignalCount>("barSignalCount", "barSignalCount(id) -> int")
            ._addMethod<&parentOf>("parentOf", "parentOf(id) -> id")
            ._addMethod<&answerModal>("answerModal", "answerModal(className, accept, text='', path='')")
            ._addMethod<&answered>("answered", "answered() -> [what each answer did]")
            ._addMethod<&widgetCount>("widgetCount", "widgetCount() -> int")
            ._addMethod<&valueControlObject>("valueControl", "valueControl(id) -> Slider, ListWidget, TabWidget or ToolButton")
            ._addMethod<&plotObject>("plot", "plot(id) -> WPlot");
#ifdef PYFORMATEST_PANEL
        moduleDef._addMethod<&grabFramePanel>("grabFramePanel", "grabFramePanel(path, width, height)")
            ._addMethod<&childSize>("childSize", "childSize(id, className) -> [width, height]")
            ._addMethod<&childVisible>("childVisible", "childVisible(id, className) -> bool")
            ._addMethod<&pressData>("pressData", "pressData(id, x, y, button=1) -> pressed")
            ._addMethod<&selectData>("selectData", "selectData(id, x1, y1, x2, y2) -> dragged")
            ._addMethod<&toolbarState>("toolbarState", "toolbarState(id) -> [[text, visible]]");
#endif
        moduleDef.createDef();
        // The own release function: frees the object and nothing else.
        ownLabelDef.setDeallocFunc([](TOwnLabel* object) {
            PyObject* self = reinterpret_cast<PyObject*>(object);
            Py_TYPE(self)->tp_free(self);
        });
#ifdef PYFORMATEST_BROKEN
        // A collected type without a traverse function: the interpreter refuses it.
        labelDef.type()->tp_flags |= Py_TPFLAGS_HAVE_GC;
#endif
        pyformaCreateType(labelDef);
        pyformaCreateType(ownLabelDef);
    }
};

const Tables tables;

PyObject* entry()
{
    if (!pyforma_detail::typeFailures().empty()) {
        PyErr_SetString(PyExc_RuntimeError, "Object type is not ready");
        return nullptr;
    }
    return moduleDef.init(nullptr, false);
}

} // namespace

#if defined(PYFORMATEST_BROKEN)
PyMODINIT_FUNC PyInit_pyformatest_broken()
#elif defined(PYFORMATEST_PANEL)
PyMODINIT_FUNC PyInit_pyformatest_panel()
#else
PyMODINIT_FUNC PyInit_pyformatest()
#endif
{
    return entry();
}
