#include "pyconsola.h"

#include "pyliteral.h"
#include "qpyconsole.h"
#include "scriptingwindow.h"
#include "windowend.h"

#include "zv/IGUI.h"
#include "zv/IMenuItem.h"
#include "zv/ISettings.h"
#include "zv/IZarvo.h"
#include "zverrors.h"
#include "zv/containers.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QMessageBox>
#include <QTextStream>
#include <QThread>

#include <algorithm>
#include <chrono>
#include <thread>

// The images and the listing are registered while the library is loaded: their data lies in
// the library, so they are unregistered before it goes. (At global scope: the registration
// macros name functions of the enclosing namespace.)
struct PyconsolaResourceRegistration
{
    PyconsolaResourceRegistration() { Q_INIT_RESOURCE(resources); }
    ~PyconsolaResourceRegistration() { Q_CLEANUP_RESOURCE(resources); }
};

void ensurePyconsolaResources()
{
    static PyconsolaResourceRegistration registration;
}

namespace PluginPyconsola {

namespace {

constexpr int kMaxEduScripts = 20;
// The longest the start-up waits for the interpreter to come up.
constexpr int kStartWaitMs = 60000;

QString readText(const QString& path, bool* ok)
{
    QFile file(path);
    *ok = file.open(QIODevice::ReadOnly | QIODevice::Text);
    if (!*ok)
        return QString();
    QTextStream in(&file);
    in.setEncoding(QStringConverter::Utf8);
    return in.readAll();
}

bool onGuiThread()
{
    return QCoreApplication::instance() && QThread::currentThread() == QCoreApplication::instance()->thread();
}

// How long a zipped module's import is waited for to tell its outcome; an import that runs
// longer (a module that works at import time) is answered as queued.
constexpr int kZipImportWaitMs = 10000;
// The name the import code leaves its outcome under in the console's namespace.
constexpr const char* kZipOutcomeName = "__zipImported";

bool zipSuffix(const QString& path)
{
    return path.endsWith(QLatin1String(".zip"), Qt::CaseInsensitive) ||
           path.endsWith(QLatin1String(".zpy"), Qt::CaseInsensitive);
}

// A file that starts as a zip archive does (a local entry, or the end record of an empty one).
bool zipContent(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    const QByteArray head = file.read(4);
    return head == QByteArray("PK\x03\x04", 4) || head == QByteArray("PK\x05\x06", 4);
}

// Why a zipped module cannot be imported from path, or empty: the file must open, hold
// something and be a zip archive with at least one entry.
QString zipFileProblem(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QStringLiteral("cannot be opened (%1)").arg(file.errorString());
    const qint64 size = file.size();
    if (size <= 0)
        return QStringLiteral("is empty");
    // The end record of the central directory: 22 bytes and a comment of at most 65535.
    const qint64 tail = std::min<qint64>(size, 22 + 65535);
    if (!file.seek(size - tail))
        return QStringLiteral("cannot be read (%1)").arg(file.errorString());
    const QByteArray bytes = file.read(tail);
    const qsizetype at = bytes.lastIndexOf(QByteArray("PK\x05\x06", 4));
    if (at < 0 || bytes.size() - at < 22)
        return QStringLiteral("is not a zip archive");
    const auto* record = reinterpret_cast<const uchar*>(bytes.constData()) + at;
    if ((record[10] | (record[11] << 8)) == 0)
        return QStringLiteral("holds no module");
    return QString();
}

void serveEvents()
{
    // See serveQueuedCalls: no event inside the shutdown of a lost display.
    if (onGuiThread() && !zvwin::endingInExit())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    else
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

void menuRunScript(unsigned long long user)
{
    reinterpret_cast<Pyconsola*>(user)->runModuleMenuItem();
}

void menuScripting(unsigned long long user)
{
    reinterpret_cast<Pyconsola*>(user)->createScriptingWindow();
}

void menuEduScript(unsigned long long user)
{
    void** data = reinterpret_cast<void**>(user);
    auto* self = static_cast<Pyconsola*>(data[0]);
    const QString path = *static_cast<QString*>(data[1]);
    if (!self->window())
        self->createScriptingWindow();
    self->runScriptFile(path);
}

void guiShowWindow(unsigned long long user)
{
    reinterpret_cast<Pyconsola*>(user)->createScriptingWindow();
}

void guiOpenView(unsigned long long user)
{
    reinterpret_cast<Pyconsola*>(user)->openView();
}

} // namespace

Pyconsola& instance()
{
    ensurePyconsolaResources();
    static Pyconsola plugin;
    return plugin;
}

ScriptingWindow* Pyconsola::window() const
{
    return mWindow.data();
}

Pyconsola::~Pyconsola()
{
    for (void** data : mEduItems) {
        delete static_cast<QString*>(data[1]);
        delete[] data;
    }
}

int Pyconsola::initialize(zv::IZarvo* core)
{
    mCore = core;
    if (Py_IsInitialized())
        return 0;
    const auto self = reinterpret_cast<unsigned long long>(this);
    // The menu takes an insertion only before an item that exists: into an empty menu (no
    // other plug-in added one yet) the item is appended, which puts it first as well.
    bool empty = true;
    if (const zv::IMenuItem* root = core->zarvoMenu()) {
        zv::PtrList<const zv::IMenuItem*> children;
        root->children(&children);
        empty = children.vect().empty();
    }
    core->addMenuItem("pyconsola", "Run Script...", "", empty ? 0 : ZV_MENUFLAG_INSERT_AT_INDEX, 0, &menuRunScript,
                      self, nullptr);
    core->addMenuItem("pyconsola", "Python Scripting", "", 0, 0, &menuScripting, self, nullptr);
    const QDir edu(QDir::current().absoluteFilePath(QStringLiteral("scripts/eduScripts")));
    if (edu.exists()) {
        const QFileInfoList files =
            edu.entryInfoList({QStringLiteral("*.py")}, QDir::Files, QDir::Unsorted);
        for (int i = 0; i < files.size() && i < kMaxEduScripts; ++i) {
            void** data = new void*[2];
            data[0] = this;
            data[1] = new QString(files[i].absoluteFilePath());
            mEduItems.push_back(data);
            core->addMenuItem("pyconsola_edu", files[i].fileName().toUtf8().constData(), "", 0, 0, &menuEduScript,
                              reinterpret_cast<unsigned long long>(data), nullptr);
        }
    }
    return 0;
}

int Pyconsola::onStart()
{
    if (!mCore || !mCore->gui())
        return 0;
    std::string startup;
    if (zv::ISettings* store = mCore->createPluginSettings("pyconsola", nullptr, ZV_STGTYPE_INI)) {
        store->load();
        startup = store->getString("Settings", "StartupScript", "");
        store->destroy();
    }
    bool plugins = false;
    const std::string ini = std::string(mCore->appDataDir() ? mCore->appDataDir() : ".") + "/zarvo.ini";
    if (zv::ISettings* store = mCore->createSettings(ini.c_str(), ZV_STGTYPE_INI)) {
        store->load();
        plugins = !store->getPathItems("PythonPlugins").empty() || !store->getPathItems("PythonPlugins:Plugin").empty();
        store->destroy();
    }
    if (startup.empty() && !plugins)
        return 0;
    mCore->gui()->runInGuiThread(&guiOpenView, reinterpret_cast<unsigned long long>(this), true);
    return 0;
}

int Pyconsola::onClose()
{
    if (mCore && mCore->gui() && !mCore->gui()->isGuiThread()) {
        mCore->gui()->runInGuiThread([](unsigned long long user) { reinterpret_cast<Pyconsola*>(user)->closeWindow(); },
                                     reinterpret_cast<unsigned long long>(this), true);
    } else {
        closeWindow();
    }
    return 0;
}

void Pyconsola::closeWindow()
{
    if (mWindow)
        mWindow->close();
    mWindow = nullptr;
    // Closed windows are deleted here rather than later from the event loop: the core
    // unloads this library right after the plug-ins have closed, and the windows' code goes
    // with it, so even a window whose close was refused (its unsaved scripts were offered
    // for saving), or one the end of the loop closed, cannot stay.
    const QList<QPointer<ScriptingWindow>> windows = mWindows;
    mWindows.clear();
    for (const QPointer<ScriptingWindow>& window : windows)
        delete window.data();
    // A console that a closed window left behind (its code would not stop then) ends with
    // the plug-in: its interpreter thread runs this library's code.
    QPyConsole* console = QPyConsole::instance();
    if (console && !console->parent() && console->endForGood())
        delete console;
}

int Pyconsola::showWindow()
{
    if (mCore && mCore->gui())
        mCore->gui()->runInGuiThread(&guiShowWindow, reinterpret_cast<unsigned long long>(this), true);
    return 0;
}

namespace {

struct QueueCall
{
    Pyconsola* self;
    QString path;
    bool zip;
    int result;
};

void guiQueue(unsigned long long user)
{
    auto* call = reinterpret_cast<QueueCall*>(user);
    call->result = call->zip ? call->self->queueZipModule(call->path) : call->self->queueScriptFile(call->path);
}

} // namespace

int Pyconsola::refuseFile(const QString& text)
{
    if (mCore)
        mCore->logMsg(name(), 0, "%s", text.toUtf8().constData());
    if (QPyConsole* console = QPyConsole::instance())
        console->writeLog("ERROR", text, true, true);
    return ZV_ERR_OPEN_FILE;
}

int Pyconsola::runScript(const char* path)
{
    mScriptPath = path ? path : "";
    if (mScriptPath.empty() || !mCore || !mCore->gui())
        return 0;
    const QString file = QString::fromUtf8(mScriptPath.c_str());
    // A zip's bytes are no script text.
    if (zipSuffix(file) || zipContent(file))
        return refuseFile(QStringLiteral("Cannot run %1 as a script: it is a zip file, which runs as a zipped module")
                              .arg(file));
    // Asked by the code that runs in the console (its own thread, which the GUI thread would
    // wait for): the file runs after that code.
    if (QPyConsole* console = QPyConsole::instance(); console && console->onInterpreterThread()) {
        bool ok = false;
        const QString text = readText(file, &ok);
        if (!ok)
            return ZV_ERR_OPEN_FILE;
        return console->executeAfterCurrent(text, file) ? 0 : ZV_ERR_OPERATION_FAILED;
    }
    QueueCall call{this, file, false, 0};
    mCore->gui()->runInGuiThread(&guiQueue, reinterpret_cast<unsigned long long>(&call), true);
    return call.result;
}

int Pyconsola::runZipModule(const char* path)
{
    mScriptPath = path ? path : "";
    if (mScriptPath.empty() || !mCore || !mCore->gui())
        return 0;
    const QString file = QString::fromUtf8(mScriptPath.c_str());
    if (const QString problem = zipFileProblem(file); !problem.isEmpty())
        return refuseFile(QStringLiteral("Cannot import module from zip file %1: it %2").arg(file, problem));
    // Asked by the running code: the import follows it, and its outcome is not waited for.
    if (QPyConsole* console = QPyConsole::instance(); console && console->onInterpreterThread())
        return console->executeAfterCurrent(zipImportCode(file)) ? 0 : ZV_ERR_OPERATION_FAILED;
    QueueCall call{this, file, true, 0};
    mCore->gui()->runInGuiThread(&guiQueue, reinterpret_cast<unsigned long long>(&call), true);
    return call.result;
}

int Pyconsola::queueCode(const QString& code, const QString& fileName)
{
    if (!mWindow || !mWindow->console() || !mWindow->console()->isStarted())
        return ZV_ERR_OPERATION_FAILED;
    QPyConsole* console = mWindow->console();
    if (console->isRunningCode()) {
        // Refused at once: the caller is not held until the running code ends.
        console->writeLog("WARNING", QStringLiteral("Wait for finish process code!"), true, true);
        return ZV_ERR_DEVICE_BUSY;
    }
    console->executeCode(code, -1, fileName);
    return 0;
}

int Pyconsola::queueScriptFile(const QString& path)
{
    bool ok = false;
    const QString text = readText(path, &ok);
    if (!ok)
        return ZV_ERR_OPEN_FILE;
    return queueCode(text, path);
}

int Pyconsola::queueZipModule(const QString& path)
{
    if (const QString problem = zipFileProblem(path); !problem.isEmpty())
        return refuseFile(QStringLiteral("Cannot import module from zip file %1: it %2").arg(path, problem));
    const int rc = queueCode(zipImportCode(path), QString());
    if (rc != 0 || !mWindow)
        return rc;
    // The import is short as a rule: its end is waited for (the GUI thread serving events),
    // so that a module that cannot be imported or raises is answered as a failure.
    QPyConsole* console = mWindow->console();
    QElapsedTimer timer;
    timer.start();
    while (mWindow && console->isRunningCode() && timer.elapsed() < kZipImportWaitMs)
        serveEvents();
    if (!mWindow || console->isRunningCode() || !console->interpreter() || !Py_IsInitialized())
        return 0;
    PyObject* globals = console->interpreter()->globals();
    if (!globals)
        return 0;
    PyGILState_STATE gil = PyGILState_Ensure();
    PyObject* outcome = PyDict_GetItemString(globals, kZipOutcomeName); // borrowed
    const bool imported = outcome && PyObject_IsTrue(outcome) == 1;
    // Not left for the next import to be mistaken for its own.
    if (outcome && PyDict_DelItemString(globals, kZipOutcomeName) < 0)
        PyErr_Clear();
    PyErr_Clear();
    PyGILState_Release(gil);
    return imported ? 0 : ZV_ERR_OPERATION_FAILED;
}

void Pyconsola::createScriptingWindow()
{
    if (mWindow && mWindow->isVisible()) {
        mWindow->show();
        mWindow->raise();
        mWindow->activateWindow();
        return;
    }
    if (mWindow) {
        mWindow->close();
        QElapsedTimer timer;
        timer.start();
        while (mWindow && timer.elapsed() < 20000)
            serveEvents();
        if (mWindow)
            return;
    }
    try {
        auto* window = new ScriptingWindow(nullptr, mCore);
        mWindow = window;
        mWindows.removeAll(nullptr);
        mWindows.append(window);
        // Direct: the report comes on the GUI thread, and this object lives on no thread
        // with an event loop of its own.
        QObject::connect(
            window, &ScriptingWindow::windowClosed, window,
            [this, window] {
                QObject::disconnect(window, &ScriptingWindow::windowClosed, window, nullptr);
                if (mWindow == window)
                    mWindow = nullptr;
            },
            Qt::DirectConnection);
        window->show();
    } catch (const std::exception& e) {
        QMessageBox::critical(nullptr, QStringLiteral("pyconsola"), QString::fromLocal8Bit(e.what()));
    } catch (...) {
        QMessageBox::critical(nullptr, QStringLiteral("pyconsola"), QStringLiteral("Undefined"));
    }
}

bool Pyconsola::waitForFreeSlot()
{
    QElapsedTimer timer;
    timer.start();
    // A window opened just now starts its interpreter on its own thread.
    while (mWindow && !mWindow->console()->isStarted() && mWindow->console()->threadActive()) {
        if (timer.elapsed() > kStartWaitMs)
            return false;
        serveEvents();
    }
    timer.restart();
    while (mWindow && mWindow->console()->isRunningCode()) {
        if (timer.elapsed() > slotWaitMs)
            return false;
        serveEvents();
    }
    return mWindow != nullptr;
}

void Pyconsola::openView()
{
    createScriptingWindow();
    if (!mWindow)
        return;
    QPyConsole* console = mWindow->console();
    QElapsedTimer timer;
    timer.start();
    while (mWindow && !console->isStarted() && console->threadActive() && timer.elapsed() < kStartWaitMs)
        serveEvents();
    if (!mWindow || !console->isStarted())
        return;

    std::string startup;
    if (zv::ISettings* store = mCore->createPluginSettings("pyconsola", nullptr, ZV_STGTYPE_INI)) {
        store->load();
        startup = store->getString("Settings", "StartupScript", "");
        store->destroy();
    }
    if (!startup.empty()) {
        bool ok = false;
        const QString text = readText(QString::fromUtf8(startup.c_str()), &ok);
        if (ok && waitForFreeSlot())
            mWindow->console()->executeCode(text, -1, QString::fromUtf8(startup.c_str()));
    }

    const std::string ini = std::string(mCore->appDataDir() ? mCore->appDataDir() : ".") + "/zarvo.ini";
    zv::ISettings* store = mCore->createSettings(ini.c_str(), ZV_STGTYPE_INI);
    if (!store)
        return;
    store->load();
    std::vector<std::string> entries = store->getPathItems("PythonPlugins");
    if (entries.empty())
        entries = store->getPathItems("PythonPlugins:Plugin");
    store->destroy();
    for (const std::string& item : entries) {
        if (item.empty())
            continue;
        const QString path = QString::fromUtf8(item.c_str());
        if (path.endsWith(QLatin1String(".zpy")) || path.endsWith(QLatin1String(".zip"))) {
            if (waitForFreeSlot())
                importZipModule(path);
            continue;
        }
        bool ok = false;
        const QString text = readText(path, &ok);
        if (!ok)
            break;
        if (!waitForFreeSlot() || !mWindow)
            break;
        mWindow->console()->executeCode(ScriptingWindow::fileLine(path) + text, 5);
    }
}

void Pyconsola::runModuleMenuItem()
{
    const QString path = scriptDialog ? scriptDialog()
                                      : QFileDialog::getOpenFileName(nullptr, QStringLiteral("Open Script"), QString(),
                                                                     QStringLiteral("Script (*.py *.pyc *.zpy *.zip)"));
    if (path.isEmpty())
        return;
    if (!mWindow)
        openView();
    if (path.endsWith(QLatin1String(".py")) || path.endsWith(QLatin1String(".pyc")))
        runScriptFile(path);
    else
        runZipModule(path.toUtf8().constData());
}

void Pyconsola::runScriptFile(const QString& given)
{
    const QString path = given.isEmpty() ? QString::fromUtf8(mScriptPath.c_str()) : given;
    if (path.isEmpty())
        return;
    bool ok = false;
    const QString text = readText(path, &ok);
    if (!ok || !mWindow || !waitForFreeSlot())
        return;
    mWindow->console()->executeCode(text, -1, path);
}

QString Pyconsola::zipImportCode(const QString& path)
{
    const QString p = pyconsola::pyStringLiteral(path);
    return QStringLiteral(
               "import zipimport, zipfile, traceback, sys\n"
               "%2 = False\n"
               "try:\n"
               "    __moduleName = zipfile.ZipFile(%1).namelist()[0][:-1]\n"
               "    sys.path.append(%1 + \"/\" + __moduleName)\n"
               "    __importer = zipimport.zipimporter(%1)\n"
               "    if hasattr(__importer, 'load_module'):\n"
               "        import warnings\n"
               "        with warnings.catch_warnings():\n"
               "            warnings.simplefilter('ignore')\n"
               "            __module = __importer.load_module(__moduleName)\n"
               "    else:\n"
               "        import importlib.util\n"
               "        __spec = __importer.find_spec(__moduleName)\n"
               "        __module = importlib.util.module_from_spec(__spec)\n"
               "        sys.modules[__moduleName] = __module\n"
               "        __spec.loader.exec_module(__module)\n"
               "    %2 = True\n"
               "except BaseException:\n"
               "    print(\"Cannot import module from zip file \" + %1)\n"
               "    traceback.print_exc()\n")
        .arg(p, QLatin1String(kZipOutcomeName));
}

void Pyconsola::importZipModule(const QString& path)
{
    if (!mWindow || !waitForFreeSlot())
        return;
    mWindow->console()->executeCode(zipImportCode(path), -1);
}

} // namespace PluginPyconsola
