// The status bar's header is read with Qt's keywords on (it uses them); Python's headers,
// which the console brings, come after it and need them off.
#define slots Q_SLOTS
#include "qfancystatusbar.h"
#undef slots

#include "scriptingwindow.h"
#include "savefile.h"

#include "codeeditor.h"
#include "funcslistwnd.h"
#include "pyaboutwnd.h"
#include "pyconsola.h"
#include "pyliteral.h"
#include "qpyconsole.h"
#include "qmyfiledialog.h"
#include "qtutils.h"
#include "startclickguard.h"
#include "py_strings.h"
#include "windowend.h"

#include "zv/ISettings.h"
#include "zv/IZarvo.h"

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QInputDialog>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QMimeData>
#include <QSplitter>
#include <QTabBar>
#include <QTabWidget>
#include <QTextStream>
#include <QTimer>
#include <QToolBar>
#include <QUrl>
#include <QVBoxLayout>

#include <fmt/format.h>

namespace {

constexpr const char* kPluginName = "pyconsola";
// addToRecentFiles drops the oldest entry as soon as the list reaches this size, so after each add
// fewer than this many remain, provided the list was not longer before.
constexpr int kMaxRecentFiles = 7;
// Counts the dropped URLs that are looked at, not the scripts opened: with 20 URLs, the last four
// are skipped even when none of the first 16 was a Python file.
constexpr int kMaxDroppedUrls = 16;
// How often a close asked for while a typed command runs is tried again.
constexpr int kTypedCloseRetryMs = 50;

// The window becomes the parent, which lets connectSlotsByName find the action by its object name
// and deletes it with the window. Empty texts mean "not given": without a tip, Qt derives the tool
// tip from the action's text.
QAction* makeAction(QMainWindow* window, const char* name, const QString& text, const QString& tip,
                    const QString& shortcut, const QString& icon, bool checkable, bool enabled)
{
    auto* action = new QAction(window);
    action->setObjectName(QString::fromLatin1(name));
    action->setText(text);
    if (!tip.isEmpty())
        action->setToolTip(tip);
    if (!shortcut.isEmpty())
        action->setShortcut(QKeySequence(shortcut));
    // "theme:" is six characters long, so "theme:edit-undo" asks the desktop theme for
    // "edit-undo". Any other non-empty name is a file among the plug-in's own resources, and an
    // empty name leaves the action without an icon.
    if (icon.startsWith(QLatin1String("theme:")))
        action->setIcon(QIcon::fromTheme(icon.mid(6)));
    else if (!icon.isEmpty())
        action->setIcon(QIcon(QStringLiteral(":/pyconsola/resources/") + icon));
    action->setCheckable(checkable);
    action->setEnabled(enabled);
    return action;
}

// The comparison is case-sensitive: "tool.py" passes and "TOOL.PY" does not. An empty name, as a
// URL that is not a local file gives, fails as well.
bool hasPySuffix(const QString& name)
{
    return name.endsWith(QLatin1String(".py")) || name.endsWith(QLatin1String(".pyc"));
}

// The path lists and the settings store hold UTF-8 std::string, the widgets QString. Paths have to
// go through this and fromUtf8 in both directions, or the std::find searches in the lists would
// miss paths with non-ASCII letters.
std::string utf8(const QString& text)
{
    return text.toUtf8().toStdString();
}

QString fromUtf8(const std::string& text)
{
    return QString::fromUtf8(text.data(), qsizetype(text.size()));
}

// The list read with the section path, or with "section:File" when that gives nothing;
// blank entries and entries naming nothing on disk dropped.
std::vector<std::string> readPathList(zv::ISettings* store, const std::string& section)
{
    std::vector<std::string> items = store->getPathItems(section.c_str());
    if (items.empty())
        items = store->getPathItems((section + ":File").c_str());
    // Whitespace is trimmed for the blank test alone; a kept entry stays exactly as it was read.
    // Since the result replaces the window's list, a file that has disappeared from disk also
    // leaves the settings at the next save.
    std::vector<std::string> kept;
    for (const std::string& item : items) {
        const QString path = fromUtf8(item);
        if (path.trimmed().isEmpty() || !QFileInfo::exists(path))
            continue;
        kept.push_back(item);
    }
    return kept;
}

// Replaces the list that readPathList reads: under the section's own key when the file
// has that older form (it is read first), else as "section:File". An emptied list is left
// as one blank entry, which reading drops.
void writePathList(zv::ISettings* store, const std::string& section, const std::vector<std::string>& paths)
{
    const std::string key = store->itemExists(section.c_str(), section.c_str()) ? section : std::string("File");
    if (paths.empty()) {
        // Only a key that is already there is blanked, so saving an empty list does not create a
        // new entry.
        if (store->itemExists(section.c_str(), key.c_str()))
            store->setString(section.c_str(), key.c_str(), "");
        return;
    }
    // The first path is set and the rest are added under the same key, in list order: three paths
    // make one setString and two addString calls. Swapping the two steps would put the added paths
    // at risk of being replaced.
    store->setString(section.c_str(), key.c_str(), paths.front().c_str());
    for (size_t i = 1; i < paths.size(); ++i)
        store->addString(section.c_str(), key.c_str(), paths[i].c_str());
}

} // namespace

// Object names are part of the behaviour here: the constructor's connectSlotsByName pairs "acRun"
// with on_acRun_triggered and "tabWidget" with on_tabWidget_tabCloseRequested. A name changed on
// one side alone still compiles, but the action then does nothing. The actions are made first
// because the menus and the tool bar below share the same objects, so one setEnabled call reaches
// both.
void Ui_ScriptingWindow::setupUi(QMainWindow* window)
{
    window->setObjectName(QStringLiteral("ScriptingWindow"));
    window->setWindowTitle(QStringLiteral("Python Scripting"));
    window->resize(744, 611);
    acNewScript = makeAction(window, "acNewScript", QStringLiteral("New"), QStringLiteral("New"), QStringLiteral("Ctrl+N"),
                       QStringLiteral("document.png"), false, true);
    acOpen = makeAction(window, "acOpen", QStringLiteral("Open"), QStringLiteral("Open Script"),
                        QStringLiteral("Ctrl+O"), QStringLiteral("folder_open.png"), false, true);
    acSave = makeAction(window, "acSave", QStringLiteral("Save..."), QStringLiteral("Save..."),
                        QStringLiteral("Ctrl+S"), QStringLiteral("save.png"), false, true);
    // Run, Stop and Run Selected Text start disabled; onInterpreterStarted enables the two run
    // actions once there is an interpreter to take the code.
    acRun = makeAction(window, "acRun", QStringLiteral("Run Script"), QStringLiteral("Run Script"),
                       QStringLiteral("F5"), QStringLiteral("control.png"), false, false);
    acStop = makeAction(window, "acStop", QStringLiteral("Stop Script"), QStringLiteral("Stop Script"),
                        QStringLiteral("Shift+F5"), QStringLiteral("control-stop-square.png"), false, false);
    acReload = makeAction(window, "acReload", QStringLiteral("Reload"), QString(), QStringLiteral("Ctrl+R"),
                          QString(), false, true);
    acFuncList = makeAction(window, "acFuncList", QStringLiteral("Function List..."), QString(),
                                QStringLiteral("F1"), QString(), false, true);
    acRecentFiles = makeAction(window, "acRecentFiles", QStringLiteral("Recent Files"), QString(), QString(),
                               QString(), false, true);
    acSendAbort = makeAction(window, "acSendAbort", QStringLiteral("Send Abort"), QString(), QString(),
                             QStringLiteral("hand.png"), false, true);
    acSaveAs = makeAction(window, "acSaveAs", QStringLiteral("Save As..."), QString(),
                          QStringLiteral("Ctrl+Shift+S"), QString(), false, true);
    acSaveBeforeRun = makeAction(window, "acSaveBeforeRun", QStringLiteral("Save before run"), QString(), QString(),
                                 QString(), true, true);
    acRunSelectedText = makeAction(window, "acRunSelectedText", QStringLiteral("Run Selected Text"),
                                   QStringLiteral("Run Selected Text"), QStringLiteral("F6"), QString(), false, false);
    acRestartInterpreter = makeAction(window, "acRestartInterpreter", QStringLiteral("Restart Interpreter"), QString(),
                                      QStringLiteral("Ctrl+Shift+R"), QStringLiteral("autoupdate.png"), false, true);
    acClearConsole = makeAction(window, "acClearConsole", QStringLiteral("Clear console"), QString(),
                                QStringLiteral("F8"), QStringLiteral("broom.png"), false, true);
    acInstallPythonModule = makeAction(window, "acInstallPythonModule", QStringLiteral("Install Python module"),
                                       QStringLiteral("Install Python module"), QString(), QString(), false, true);
    acAutoReload = makeAction(window, "acAutoReload", QStringLiteral("Auto reload File"), QString(), QString(),
                              QString(), true, true);
    acClearBeforeRun = makeAction(window, "acClearBeforeRun", QStringLiteral("Clear before run"), QString(), QString(),
                                  QString(), true, true);
    acUndo = makeAction(window, "acUndo", QStringLiteral("Undo"), QString(), QString(), QStringLiteral("theme:edit-undo"),
                        false, true);
    acRedo = makeAction(window, "acRedo", QStringLiteral("Redo"), QString(), QString(), QStringLiteral("theme:edit-redo"),
                        false, true);
    acDebug = makeAction(window, "acDebug", QStringLiteral("Debug"), QString(), QString(), QString(), true, true);
    acRestartBeforeRun = makeAction(window, "acRestartBeforeRun", QStringLiteral("Restart before run"), QString(),
                                    QString(), QString(), true, true);
    acAbout = makeAction(window, "acAbout", QStringLiteral("About"), QString(), QString(), QString(), false, true);
    acVerbose = makeAction(window, "acVerbose", QStringLiteral("Verbose"), QString(), QString(), QString(), true, false);

    centralWidget = new QWidget(window);
    centralWidget->setObjectName(QStringLiteral("centralWidget"));
    auto* outer = new QVBoxLayout(centralWidget);
    outer->setContentsMargins(0, 0, 0, 0);
    innerWidget = new QWidget(centralWidget);
    innerWidget->setObjectName(QStringLiteral("innerWidget"));
    auto* inner = new QVBoxLayout(innerWidget);
    inner->setContentsMargins(5, 5, 5, 5);
    splitter = new QSplitter(Qt::Vertical, innerWidget);
    splitter->setObjectName(QStringLiteral("splitter"));
    splitter->setChildrenCollapsible(true);
    tabWidget = new QTabWidget(splitter);
    tabWidget->setObjectName(QStringLiteral("tabWidget"));
    tabWidget->setTabPosition(QTabWidget::North);
    tabWidget->setTabsClosable(true);
    tabWidget->setUsesScrollButtons(false);
    tabWidget->setDocumentMode(false);
    QSizePolicy policy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    // A splitter takes its stretch factors from the children's size policies, so extra height goes
    // to the editors while the console below keeps its size until the user drags the handle.
    policy.setVerticalStretch(1);
    tabWidget->setSizePolicy(policy);
    splitter->addWidget(tabWidget);
    bottomWidget = new QWidget(splitter);
    bottomWidget->setObjectName(QStringLiteral("bottomWidget"));
    auto* bottom = new QHBoxLayout(bottomWidget);
    bottom->setContentsMargins(0, 0, 0, 0);
    splitter->addWidget(bottomWidget);
    inner->addWidget(splitter);
    outer->addWidget(innerWidget, 1);
    // This bar is an ordinary widget in the central layout, not QMainWindow's own one. Calling
    // window->statusBar() instead would make Qt create a second, separate bar.
    auto* fancy = new QFancyStatusBar(centralWidget);
    statusBar = fancy;
    statusBar->setObjectName(QStringLiteral("statusBar"));
    statusBar->setMinimumHeight(25);
    outer->addWidget(statusBar);
    window->setCentralWidget(centralWidget);

    QMenuBar* bar = window->menuBar();
    menuFile = bar->addMenu(QStringLiteral("File"));
    menuFile->setObjectName(QStringLiteral("menuFile"));
    // Recent Files is a plain action here; reloadRecentFilesMenu later gives it a submenu.
    menuFile->addActions({acNewScript, acOpen, acSave, acSaveAs, acRecentFiles});
    menuFile->addSeparator();
    menuFile->addActions({acRestartInterpreter, acClearConsole, acInstallPythonModule});
    menuEdit = bar->addMenu(QStringLiteral("Edit"));
    menuEdit->setObjectName(QStringLiteral("menuEdit"));
    menuEdit->addActions({acUndo, acRedo});
    menuScript = bar->addMenu(QStringLiteral("Script"));
    menuScript->setObjectName(QStringLiteral("menuScript"));
    menuScript->addActions({acRun, acRunSelectedText, acStop});
    menuScript->addSeparator();
    menuScript->addActions({acAutoReload, acReload});
    menuScript->addSeparator();
    menuScript->addActions({acSaveBeforeRun, acRestartBeforeRun, acClearBeforeRun, acDebug, acVerbose});
    menuHelp = bar->addMenu(QStringLiteral("Help"));
    menuHelp->setObjectName(QStringLiteral("menuHelp"));
    menuHelp->addActions({acFuncList, acAbout});

    toolBar = new QToolBar(QStringLiteral("toolBar"), window);
    toolBar->setObjectName(QStringLiteral("toolBar"));
    toolBar->setMovable(false);
    toolBar->setIconSize(QSize(16, 16));
    toolBar->addActions({acNewScript, acOpen, acSave});
    toolBar->addSeparator();
    toolBar->addActions({acRun, acStop, acSendAbort, acRestartInterpreter});
    window->addToolBar(Qt::TopToolBarArea, toolBar);
}

// The order of the steps matters. The console and the status label must exist before loadSettings,
// which passes the debug flag to the console and may report a missing script in the label. The
// interpreter starts last, when its signals are connected and the debug setting is known.
ScriptingWindow::ScriptingWindow(QWidget* parent, zv::IZarvo* zarvo)
    : QMainWindow(parent), ui(new Ui_ScriptingWindow), m_zarvo(zarvo)
{
    // setupUi builds icons from ":/pyconsola/" paths, so the resources have to be registered
    // before it runs.
    ensurePyconsolaResources();
    ui->setupUi(this);
    // An accepted close destroys the window, so it has to be created with new, and pointers to it
    // held elsewhere end with the close.
    setAttribute(Qt::WA_DeleteOnClose);
    // The tool bar's Run and Stop, clicked twice in a row, act once: a script that ends at
    // once is not run a second time by the second half of a double click.
    for (QAction* action : {ui->acRun, ui->acStop})
        if (auto* button = qobject_cast<QAbstractButton*>(ui->toolBar->widgetForAction(action))) {
            // Replaces the "ac" prefix, so the button of acRun is called "btRun" and that of
            // acStop "btStop".
            button->setObjectName(QStringLiteral("bt") + action->objectName().mid(2));
            StartButtonHold::install(button);
        }
    // Files dropped anywhere on the window open as scripts; the editors keep text drops.
    setAcceptDrops(true);

    // getInstance may hand back a console that already existed, so its parent, layout place and
    // visibility are set up again here rather than taken for granted.
    m_console = QPyConsole::getInstance(ui->bottomWidget, QStringLiteral("Welcome"), zarvo);
    connect(m_console, &QPyConsole::codeExecutionStart, this, &ScriptingWindow::onCodeExecutionStart);
    connect(m_console, &QPyConsole::codeExecutionFinished, this, &ScriptingWindow::onCodeExecutionFinished);
    connect(m_console, &QPyConsole::interpreterStarted, this, &ScriptingWindow::onInterpreterStarted);
    connect(m_console, &QPyConsole::interpreterFinalized, this, &ScriptingWindow::onInterpreterFinalized);
    ui->bottomWidget->layout()->addWidget(m_console);
    // A console that an earlier window left behind (its code would not stop) was hidden.
    m_console->show();

    m_statusLabel = new QLabel(QStringLiteral(" Idle"), this);
    m_statusLabel->setObjectName(QStringLiteral("statusLabel"));
    m_statusLabel->setStyleSheet(QStringLiteral("color: white;"));
    ui->statusBar->addWidget(m_statusLabel);

    // Runs after the actions and tabs exist and have their names, since it connects only the
    // children it finds at this moment.
    QMetaObject::connectSlotsByName(this);
    loadSettings();

    ui->tabWidget->setMovable(true);
    // The signal comes from the tab bar because QTabWidget has no tabMoved of its own.
    connect(ui->tabWidget->tabBar(), &QTabBar::tabMoved, this, &ScriptingWindow::onTabMoved);

    // Without reopened files the user still gets an editor to type in.
    if (ui->tabWidget->count() == 0) {
        newScript();
        std::string mainUi;
        if (zarvo && zarvo->zarvoSettings())
            mainUi = zarvo->zarvoSettings()->getString("Settings", "MainUi", "");
        // The template is loaded into the editor only; the tab keeps its empty tool tip and
        // therefore counts as never saved. The first Save asks for a file name instead of writing
        // over the template.
        if (mainUi == "tutorlens")
            if (CodeEditor* editor = editorAt(ui->tabWidget->currentIndex()))
                editor->loadFile(QStringLiteral("scripts/template_script.py"));
    }
    m_console->startInterpreter();
}

// m_ownWindows holds QPointers, which turn null when a window has already deleted itself on
// closing, and deleting null does nothing. Raw pointers here would lead to a double delete.
ScriptingWindow::~ScriptingWindow()
{
    // The Function List and About windows have no parent; they go with the editor, whose
    // library may be unloaded after it.
    for (const QPointer<QWidget>& w : m_ownWindows)
        delete w.data();
    // Frees the structure that holds the pointers; the widgets and actions have Qt parents and go
    // with those.
    delete ui;
}

// Gives null for an index out of range, such as the -1 of an empty tab widget, and for a page that
// is not a CodeEditor. Callers rely on this and test the result instead of the index.
CodeEditor* ScriptingWindow::editorAt(int index) const
{
    return qobject_cast<CodeEditor*>(ui->tabWidget->widget(index));
}

void ScriptingWindow::setStatusText(const QString& text, QColor)
{
    // The label's own white style decides the colour shown.
    m_statusLabel->setText(QLatin1Char(' ') + text);
}

// Run and Run Selected Text share one state, because both hand code to the same interpreter and
// neither may start while other code runs.
void ScriptingWindow::setRunActions(bool run, bool stop, bool abort)
{
    ui->acRun->setEnabled(run);
    ui->acRunSelectedText->setEnabled(run);
    ui->acStop->setEnabled(stop);
    ui->acSendAbort->setEnabled(abort);
}

void ScriptingWindow::onCodeExecutionStart()
{
    setRunActions(false, true, true);
    setStatusText(QStringLiteral("Run code."));
}

void ScriptingWindow::onCodeExecutionFinished()
{
    // Send Abort stays enabled after code has finished, whereas a freshly started interpreter,
    // which has not run a script yet, has it disabled.
    setRunActions(true, false, true);
    setStatusText(QStringLiteral("Idle."));
}

void ScriptingWindow::onInterpreterStarted()
{
    setRunActions(true, false, false);
    ui->acRestartInterpreter->setEnabled(true);
    setStatusText(QStringLiteral("Interpreter is started."));
}

void ScriptingWindow::onInterpreterFinalized()
{
    setRunActions(false, false, false);
    ui->acRestartInterpreter->setEnabled(true);
    setStatusText(QStringLiteral("Interpreter is finalized."));
}

// Returns false when the console refuses, and runCode then drops its code. On success the actions
// stay disabled here; the handlers of interpreterStarted and interpreterFinalized set them from
// then on.
bool ScriptingWindow::restartInterpreter(bool clear)
{
    // Everything is disabled before the call, so that no further run or restart can be triggered
    // from the window while the restart is under way.
    setRunActions(false, false, false);
    ui->acRestartInterpreter->setEnabled(false);
    if (m_console->restartInterpreter(clear, QString()))
        return true;
    // Refused (the console says why): the interpreter that goes on can still be used.
    if (m_console->isStarted() && m_console->isInitialized()) {
        // Restores what fits the surviving interpreter: with code running, Run is off and Stop on;
        // when idle, it is the other way round. Without a usable interpreter all three stay off,
        // and only the restart remains available.
        const bool running = m_console->isRunningCode();
        setRunActions(!running, running, true);
    }
    ui->acRestartInterpreter->setEnabled(true);
    return false;
}

// The tab's index is looked up when the text changes, not when the connection is made, because
// moving or closing tabs shifts the indexes. An editor no longer in a tab gives -1, which
// onTextChanged ignores.
void ScriptingWindow::connectEditor(CodeEditor* editor)
{
    connect(editor, &QPlainTextEdit::textChanged, this,
            [this, editor] { onTextChanged(ui->tabWidget->indexOf(editor)); });
}

void ScriptingWindow::newScript()
{
    auto* editor = new CodeEditor(ui->tabWidget, QStringLiteral("Untitled.py"), ui->acAutoReload->isChecked());
    const int index = ui->tabWidget->addTab(editor, QStringLiteral("Untitled.py"));
    // The tool tip is where a tab's file path is kept, and an empty one marks a script that has
    // never been saved. Saving, running, reloading and the recent files menu all read it, so it
    // must not be used for other text.
    ui->tabWidget->setTabToolTip(index, QString());
    ui->tabWidget->setCurrentIndex(index);
    connectEditor(editor);
}

// The record flag is false when loadSettings reopens files that are already in m_openedFiles; with
// true they would be listed a second time and would reshuffle the recent files.
void ScriptingWindow::openScript(const QString& path, bool record)
{
    if (path.isEmpty()) {
        setStatusText(QStringLiteral("File is empty."), Qt::red);
        return;
    }
    if (!QFileInfo::exists(path)) {
        setStatusText(QStringLiteral("File no exist."), Qt::red);
        return;
    }
    auto* editor = new CodeEditor(ui->tabWidget, path, ui->acAutoReload->isChecked());
    // baseName stops at the first dot, so "/work/my.tool.py" gives a tab called "my". The full
    // path goes into the tool tip.
    const int index = ui->tabWidget->addTab(editor, QFileInfo(path).baseName());
    ui->tabWidget->setCurrentIndex(index);
    ui->tabWidget->setTabToolTip(index, path);
    connectEditor(editor);
    editor->loadFile(path);
    if (record) {
        addToRecentFiles(path);
        m_openedFiles.push_back(utf8(path));
    }
    // addToRecentFiles has saved already, but before the path joined m_openedFiles; this save is
    // the one that records the script as open.
    saveSettings();
}

// An index of -1 stands for the current tab. False means that nothing was written, either because
// the user cancelled or because writing failed; m_saveFailed tells the two apart, and closeEvent
// depends on that.
bool ScriptingWindow::saveScript(int index, bool saveAs)
{
    if (index == -1)
        index = ui->tabWidget->currentIndex();
    CodeEditor* editor = editorAt(index);
    if (!editor)
        return false;
    // Cleared before the dialog, so that a cancelled dialog is not taken for an earlier failure.
    m_saveFailed = false;
    const QString oldPath = ui->tabWidget->tabToolTip(index);
    QString path = oldPath;
    if (oldPath.isEmpty() || saveAs) {
        // When saveDialog is set, it is asked for the path in place of the file dialog. Either way
        // an empty answer means cancelled.
        path = saveDialog ? saveDialog(QStringLiteral("Save Script"))
                          : QMyFileDialog::getSaveFileName(nullptr, QStringLiteral("Save Script"),
                                                           QLastDir(QStringLiteral("pyconsola/save")),
                                                           QStringLiteral("Python Script (*.py)"));
        if (path.isEmpty())
            return false;
    }
    m_saveFailed = !editor->saveToFile(path);
    if (m_saveFailed) {
        QMessageBox::critical(this, QStringLiteral("Save Script"), zv::saveFailedText(path, zv::lastSaveError()));
        return false;
    }
    ui->tabWidget->setTabToolTip(index, path);
    // Setting the plain name also removes the " *" that onTextChanged appended to mark unsaved
    // text.
    ui->tabWidget->setTabText(index, QFileInfo(path).baseName());
    if (!oldPath.isEmpty() && saveAs) {
        // Save As on a file with a path swaps that path in place, so the script keeps its position
        // in the list of open files. The recent files are not touched in this case.
        replaceInOpenedFiles(oldPath, path);
        return true;
    }
    if (!oldPath.isEmpty()) {
        addToRecentFiles(path);
        return true;
    }
    // The path has to be in m_openedFiles before addToRecentFiles is called, because that method
    // writes both lists to the settings.
    m_openedFiles.push_back(utf8(path));
    addToRecentFiles(path);
    return true;
}

// The newest path is at the back. A path already listed is taken out and added again, so it moves
// to the end instead of appearing twice: adding A to A, B, C gives B, C, A.
void ScriptingWindow::addToRecentFiles(const QString& path)
{
    const std::string item = utf8(path);
    auto it = std::find(m_recentFiles.begin(), m_recentFiles.end(), item);
    if (it != m_recentFiles.end())
        m_recentFiles.erase(it);
    m_recentFiles.push_back(item);
    // One entry at most is dropped per call, the oldest at the front. With the limit of 7, a
    // seventh distinct path pushes out the first and leaves six.
    if (m_recentFiles.size() >= size_t(kMaxRecentFiles))
        m_recentFiles.erase(m_recentFiles.begin());
    reloadRecentFilesMenu();
    saveSettings();
}

void ScriptingWindow::replaceInOpenedFiles(const QString& oldPath, const QString& newPath)
{
    auto it = std::find(m_openedFiles.begin(), m_openedFiles.end(), utf8(oldPath));
    if (it != m_openedFiles.end())
        *it = utf8(newPath);
    saveSettings();
}

// Removes the first match only: a file open in two tabs is listed twice, and closing one tab must
// leave the other entry. Nothing is saved here; the change reaches the settings with the next
// saveSettings, such as the one in closeEvent.
void ScriptingWindow::removeFromOpenedFiles(const QString& path)
{
    auto it = std::find(m_openedFiles.begin(), m_openedFiles.end(), utf8(path));
    if (it != m_openedFiles.end())
        m_openedFiles.erase(it);
}

// Builds a new menu from the back of the list, so the newest file is on top. Each action carries
// its position in m_recentFiles, which is why the menu must be rebuilt whenever that list changes.
void ScriptingWindow::reloadRecentFilesMenu()
{
    auto* menu = new QMenu(this);
    menu->setObjectName(QStringLiteral("recentFilesMenu"));
    for (int i = int(m_recentFiles.size()) - 1; i >= 0; --i) {
        const QString path = fromUtf8(m_recentFiles[size_t(i)]);
        // Without a slash lastIndexOf gives -1, and mid(0) then keeps the whole text.
        const QString name = path.mid(path.lastIndexOf(QLatin1Char('/')) + 1).trimmed();
        if (name.isEmpty())
            continue;
        QAction* action = menu->addAction(name);
        action->setData(i);
        connect(action, &QAction::triggered, this, &ScriptingWindow::onRecentMenuItem);
    }
    QMenu* old = ui->acRecentFiles->menu();
    ui->acRecentFiles->setMenu(menu);
    // The old menu may be the one whose action is being handled right now, since onRecentMenuItem
    // leads here through openScript and addToRecentFiles. Deleting it at once would destroy the
    // sender in the middle of its signal.
    if (old)
        old->deleteLater();
}

void ScriptingWindow::onRecentMenuItem()
{
    auto* action = qobject_cast<QAction*>(sender());
    if (!action)
        return;
    bool ok = false;
    const int index = action->data().toInt(&ok);
    // The position stored in the action is checked against the list as it is now before it is
    // used.
    if (!ok || index < 0 || index >= int(m_recentFiles.size()))
        return;
    const QString path = fromUtf8(m_recentFiles[size_t(index)]).trimmed();
    if (path.isEmpty())
        return;
    for (int i = 0; i < ui->tabWidget->count(); ++i) {
        // A file that is already open is brought to the front instead of being loaded into a
        // second tab. In that case its place among the recent files does not change.
        if (ui->tabWidget->tabToolTip(i) == path) {
            ui->tabWidget->setCurrentIndex(i);
            return;
        }
    }
    openScript(path, true);
}

// The switches are set before any script is opened: openScript reads the auto reload switch and
// calls saveSettings, which writes all switches and both lists back. Opening a file earlier would
// overwrite the stored values with defaults.
void ScriptingWindow::loadSettings()
{
    // Without a host object there is no store, and each flag takes the default given with it. A
    // store obtained here has to be given back with destroy().
    zv::ISettings* store = m_zarvo ? m_zarvo->createPluginSettings(kPluginName, nullptr, ZV_STGTYPE_INI) : nullptr;
    if (store)
        store->load();
    auto flag = [&](const char* key, bool def) { return store ? store->getBool("Settings", key, def) : def; };
    ui->acDebug->setChecked(flag("Debug", false));
    // Verbose starts switched off, whatever the settings hold.
    ui->acVerbose->setChecked(false);
    ui->acSaveBeforeRun->setChecked(flag("SaveBeforeRun", false));
    ui->acClearBeforeRun->setChecked(flag("ClearBeforeRun", true));
    ui->acRestartBeforeRun->setChecked(flag("RestartBeforeRun", true));
    ui->acAutoReload->setChecked(flag("AutoReloadFile", false));
    if (store) {
        m_recentFiles = readPathList(store, "RecentFiles");
        reloadRecentFilesMenu();
        m_openedFiles = readPathList(store, "OpenedFiles");
        // The loop runs over a copy, so it does not depend on m_openedFiles staying unchanged
        // while openScript works.
        const std::vector<std::string> opened = m_openedFiles;
        for (const std::string& path : opened)
            openScript(fromUtf8(path), false);
    } else {
        reloadRecentFilesMenu();
    }
    // setChecked does not emit triggered, so on_acDebug_triggered has not run and the console must
    // be told explicitly.
    m_console->setDebug(ui->acDebug->isChecked(), false);
    if (store)
        store->destroy();
}

// Called after nearly every change to the lists, not just on closing, so the open and recent files
// survive a program that ends abruptly. Every way out after the store is created has to call
// destroy().
void ScriptingWindow::saveSettings()
{
    zv::ISettings* store = m_zarvo ? m_zarvo->createPluginSettings(kPluginName, nullptr, ZV_STGTYPE_INI) : nullptr;
    if (!store)
        return;
    // The file is shared with the plug-in (its start-up script) and whatever else the user
    // keeps there: it is read first and only the window's own entries are replaced. A file
    // that exists but cannot be read is left as it is rather than rewritten from nothing.
    const QString file = fromUtf8(store->getFilePath());
    // load() returns 0 on success. For a file that does not exist yet the load is skipped, and
    // saving starts from an empty store.
    if (QFileInfo::exists(file) && store->load() != 0) {
        const std::string error = store->getLastError();
        m_zarvo->logMsg(kPluginName, 0, "The scripting window's settings are not saved: %s",
                        error.c_str());
        store->destroy();
        return;
    }
    writePathList(store, "RecentFiles", m_recentFiles);
    writePathList(store, "OpenedFiles", m_openedFiles);
    store->setBool("Settings", "AutoReloadFile", ui->acAutoReload->isChecked());
    store->setBool("Settings", "SaveBeforeRun", ui->acSaveBeforeRun->isChecked());
    store->setBool("Settings", "ClearBeforeRun", ui->acClearBeforeRun->isChecked());
    store->setBool("Settings", "RestartBeforeRun", ui->acRestartBeforeRun->isChecked());
    store->setBool("Settings", "Debug", ui->acDebug->isChecked());
    store->setBool("Settings", "Verbose", ui->acVerbose->isChecked());
    // The store creates a missing file, not its folder.
    QDir().mkpath(QFileInfo(fromUtf8(store->getFilePath())).absolutePath());
    if (store->save() != 0)
        m_zarvo->logMsg(kPluginName, 0, "The scripting window's settings are not saved: %s", store->getLastError());
    store->destroy();
}

// The list of open files is rebuilt from the tabs, so that the scripts come back in the order the
// user dragged them into. A script never saved adds an empty path, which readPathList drops when
// the list is read.
void ScriptingWindow::onTabMoved(int, int)
{
    m_openedFiles.clear();
    for (int i = 0; i < ui->tabWidget->count(); ++i) {
        ui->tabWidget->setCurrentIndex(i);
        m_openedFiles.push_back(utf8(ui->tabWidget->tabToolTip(i)));
    }
    saveSettings();
}

void ScriptingWindow::onTextChanged(int index)
{
    CodeEditor* editor = editorAt(index);
    if (!editor)
        return;
    const QString old = ui->tabWidget->tabText(index);
    QString text = old;
    // The whole text is compared with the saved one, so typing a letter turns "tool" into "tool
    // *", and undoing it takes the mark away again.
    const bool differs = editor->toPlainText() != editor->savedText();
    if (differs && !text.endsWith(QLatin1Char('*')))
        text += QStringLiteral(" *");
    else if (!differs && text.endsWith(QLatin1Char('*')))
        text.remove(QStringLiteral(" *"));
    if (text != old)
        ui->tabWidget->setTabText(index, text);
}

// Common path for scripts, selections and module installation. With "Restart before run" on,
// clearing is left to the restart; otherwise it is done here. A refused restart ends the call, so
// the code does not run in the old interpreter.
void ScriptingWindow::runCode(const QString& code)
{
    if (ui->acRestartBeforeRun->isChecked()) {
        if (!restartInterpreter(ui->acClearBeforeRun->isChecked()))
            return;
    } else if (ui->acClearBeforeRun->isChecked()) {
        // The qualified name calls the base class's clear directly, without virtual dispatch to an
        // override in QPyConsole.
        m_console->QConsole::clear();
    }
    m_console->executeCode(code, -1);
}

QString ScriptingWindow::fileLine(const QString& path)
{
    return QStringLiteral("__file__ = ") + pyconsola::pyStringLiteral(path) + QLatin1Char('\n');
}

void ScriptingWindow::on_acRun_triggered()
{
    // The result is not checked: the code that runs is taken from the editor, not from the file,
    // so a cancelled or failed save does not stop the run.
    if (ui->acSaveBeforeRun->isChecked())
        saveScript(-1, false);
    const int index = ui->tabWidget->currentIndex();
    CodeEditor* editor = editorAt(index);
    if (!editor)
        return;
    // The cursor position is taken before setPlainText, which moves the cursor to the start.
    const int position = editor->textCursor().position();
    QString code = editor->toPlainText();
    code.replace(QLatin1Char('\t'), QStringLiteral("    "));
    if (code.isEmpty())
        return;
    // The editor is rewritten only when there were tabs to replace, because setPlainText also
    // discards the undo history.
    if (code != editor->toPlainText()) {
        editor->setPlainText(code);
        QTextCursor cursor = editor->textCursor();
        cursor.setPosition(qMin(position, int(code.size())));
        editor->setTextCursor(cursor);
    }
    const QString path = ui->tabWidget->tabToolTip(index);
    setStatusText(QStringLiteral("Running script ") + path + QStringLiteral("..."));
    // A script that was never saved has no path, so it runs without the __file__ line.
    if (!path.isEmpty())
        code = fileLine(path) + code;
    runCode(code);
}

// The selection runs on its own, without the __file__ line that on_acRun_triggered puts in front,
// and the editor's text keeps its tabs.
void ScriptingWindow::on_acRunSelectedText_triggered()
{
    CodeEditor* editor = editorAt(ui->tabWidget->currentIndex());
    if (!editor)
        return;
    QString code = editor->selectedText();
    code.replace(QLatin1Char('\t'), QStringLiteral("    "));
    // A selection over several lines carries paragraph separators.
    code.replace(QChar(0x2029), QLatin1Char('\n'));
    if (!code.isEmpty())
        runCode(code);
}

void ScriptingWindow::on_acNewScript_triggered()
{
    newScript();
}

// When openDialog is set, it supplies the path instead of the file dialog. A cancelled dialog
// gives an empty path, which stays empty through toNativeSeparators and is caught by the test
// below.
void ScriptingWindow::on_acOpen_triggered()
{
    QString path = openDialog ? openDialog(QStringLiteral("Open Script"))
                              : QMyFileDialog::getOpenFileName(nullptr, QStringLiteral("Open Script"),
                                                               QLastDir(QStringLiteral("pyconsola/open")),
                                                               QStringLiteral("Python Script (*.py)"));
    path = QDir::toNativeSeparators(path);
    if (!path.isEmpty())
        openScript(path, true);
}

void ScriptingWindow::on_acSave_triggered()
{
    saveScript(-1, false);
}

void ScriptingWindow::on_acSaveAs_triggered()
{
    saveScript(-1, true);
}

void ScriptingWindow::on_acStop_triggered()
{
    // The actions are not changed here; they follow when the console reports
    // codeExecutionFinished.
    m_console->abortCodeExecution();
}

void ScriptingWindow::on_acReload_triggered()
{
    const int index = ui->tabWidget->currentIndex();
    CodeEditor* editor = editorAt(index);
    if (!editor)
        return;
    // A script never saved has an empty path, so opening fails and the editor's text stays as it
    // is.
    QFile file(ui->tabWidget->tabToolTip(index));
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return;
    QTextStream in(&file);
    in.setEncoding(QStringConverter::Utf8);
    editor->setPlainText(in.readAll());
}

void ScriptingWindow::on_acFuncList_triggered()
{
    // Each call opens another window. It deletes itself on closing, and the entry in m_ownWindows
    // lets the destructor remove it if it is still open then.
    auto* window = new FuncsListWnd(nullptr);
    window->setAttribute(Qt::WA_DeleteOnClose);
    m_ownWindows.append(window);
    window->show();
}

void ScriptingWindow::on_acSendAbort_triggered()
{
    // Executes the text "onAbort()" in the interpreter, so it reaches whatever function of that
    // name is defined there. Unlike Stop, it does not call abortCodeExecution.
    m_console->execCommand(QStringLiteral("onAbort()"), true, false, nullptr);
}

void ScriptingWindow::on_acRestartInterpreter_triggered()
{
    restartInterpreter(false);
}

void ScriptingWindow::on_acClearConsole_triggered()
{
    m_console->clearConsole();
}

// Builds the Python lines that run pip inside the interpreter. The answer "numpy,  requests"
// becomes 'numpy', 'requests': commas separate the modules, and simplified() removes the spaces
// around each. The modules argument is optional and receives that joined list.
QString ScriptingWindow::installCode(const QString& answer, QString* modules)
{
    QStringList quoted;
    for (const QString& part : answer.split(QLatin1Char(',')))
        quoted.append(pyconsola::pyStringLiteral(part.simplified(), QLatin1Char('\'')));
    const QString list = quoted.join(QStringLiteral(", "));
    if (modules)
        *modules = list;
    // The version comes from the Python headers used for the build, so Python 3.11 gives
    // "libs/python3.11/site-packages/". The path is relative and depends on the working directory.
    const std::string target = fmt::format("libs/python{}.{}/site-packages/", PY_MAJOR_VERSION, PY_MINOR_VERSION);
    // The two-argument form of arg() fills %1 and %2 in one pass. With two chained calls, a "%2"
    // inside the first inserted text would be replaced as well.
    const QString call = QStringLiteral("pip._internal.main(['install', %1, '--ignore-installed', '--no-cache', %2])")
                             .arg(pyconsola::pyStringLiteral(QStringLiteral("--target=") + fromUtf8(target),
                                                             QLatin1Char('\'')),
                                  list);
    const StdString code = StdString::join("\n", "import os", "import pip._internal",
                                           "os.environ.pop(\"PIP_REQ_TRACKER\", None)",
                                           "os.environ[\"PYTHONPATH\"] = \"libs\"", utf8(call));
    return fromUtf8(code.str());
}

void ScriptingWindow::on_acInstallPythonModule_triggered()
{
    const QString answer = QInputDialog::getText(this, QStringLiteral("Install Python module"),
                                                 QStringLiteral("Module name"), QLineEdit::Normal, QString());
    // Cancelling the dialog and leaving the field empty both give an empty string, and neither
    // runs anything.
    if (answer.isEmpty())
        return;
    const QString code = installCode(answer);
    m_console->addOutput(code + QStringLiteral("\n>>"), -1);
    runCode(code);
}

void ScriptingWindow::on_acUndo_triggered()
{
    if (CodeEditor* editor = editorAt(ui->tabWidget->currentIndex()))
        editor->undo();
}

void ScriptingWindow::on_acRedo_triggered()
{
    if (CodeEditor* editor = editorAt(ui->tabWidget->currentIndex()))
        editor->redo();
}

void ScriptingWindow::on_acDebug_triggered()
{
    // setDebug takes both flags together, so this slot and the one for Verbose pass the current
    // state of both switches.
    m_console->setDebug(ui->acDebug->isChecked(), ui->acVerbose->isChecked());
}

void ScriptingWindow::on_acVerbose_triggered()
{
    m_console->setDebug(ui->acDebug->isChecked(), ui->acVerbose->isChecked());
}

// The version fields are first filled from the build's Python headers, so the window has something
// to show without an interpreter. A running interpreter then overwrites them with its own values.
void ScriptingWindow::on_acAbout_triggered()
{
    auto* about = new PyAboutWnd(nullptr);
    about->setAttribute(Qt::WA_DeleteOnClose);
    m_ownWindows.append(about);
    about->scriptingVersion(QStringLiteral("2.0.0 (2025-06-24)"));
    about->pyCoreVersion(QStringLiteral("1.0.0 (2025-06-24)"));
    about->pythonVersion(QString::fromStdString(
        fmt::format("{}.{}.{}", PY_MAJOR_VERSION, PY_MINOR_VERSION, PY_MICRO_VERSION)));
    about->pythonExecutable(QString::fromStdString(fmt::format("python{}.{}", PY_MAJOR_VERSION, PY_MINOR_VERSION)));
    if (Py_IsInitialized() && m_console->isStarted()) {
        // The Python calls below need the interpreter lock, which this thread may not hold. The
        // catch swallows every exception, so the release after it is reached on both paths;
        // without it other Python threads would stay blocked.
        PyGILState_STATE gil = PyGILState_Ensure();
        try {
            about->pythonVersion(QString::fromStdString(Py::module::sys::versionStr()));
            about->pythonExecutable(QString::fromStdString(Py::module::sys::executable()));
        } catch (...) {
            // Has to happen while the lock is still held. Fields not replaced before the exception
            // keep the values from the headers.
            PyErr_Clear();
        }
        PyGILState_Release(gil);
    }
    about->show();
}

// An unchanged script closes without a question. For a changed one, Yes closes the tab only after
// a successful save, so a cancelled save dialog keeps it open; No discards the changes, and any
// other answer keeps the tab.
void ScriptingWindow::on_tabWidget_tabCloseRequested(int index)
{
    CodeEditor* editor = editorAt(index);
    if (editor && editor->toPlainText() != editor->savedText()) {
        const QMessageBox::StandardButton answer = QMessageBox::warning(
            this, QStringLiteral("Close Script"),
            QStringLiteral("Script %1 changed. Do you want to save it?").arg(ui->tabWidget->tabToolTip(index)),
            QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel);
        if (answer == QMessageBox::Yes) {
            if (!saveScript(index, false))
                return;
        } else if (answer != QMessageBox::No) {
            return;
        }
    }
    // The path is read from the tool tip, so this has to come before removeTab, which would shift
    // the index to another tab.
    removeFromOpenedFiles(ui->tabWidget->tabToolTip(index));
    QWidget* page = ui->tabWidget->widget(index);
    ui->tabWidget->removeTab(index);
    // removeTab only takes the page out of the tab widget and does not delete it.
    delete page;
}

// Files still open stay in m_openedFiles, unlike when their tabs are closed one by one, and that
// is how loadSettings can bring them back next time.
void ScriptingWindow::closeEvent(QCloseEvent* event)
{
    // A typed command runs below this call (the console serves events from within it): it is
    // stopped, and the window closes once it has returned. In the program's shutdown from
    // within it the command never returns, and the window closes now.
    if (m_console && m_console->typedRunning() && !zvwin::endingInExit()) {
        m_console->interruptTyped();
        event->ignore();
        // close() leads back into this method, so the attempt repeats every 50 ms until the typed
        // command has returned. The timer is tied to this window and does not fire once the window
        // is gone.
        QTimer::singleShot(kTypedCloseRetryMs, this, [this] { close(); });
        return;
    }
    if (m_console)
        m_console->closeInterpreter();
    for (int i = 0; i < ui->tabWidget->count(); ++i) {
        // Brings the tab to the front, so the user sees the script that the question is about.
        ui->tabWidget->setCurrentIndex(i);
        CodeEditor* editor = editorAt(i);
        if (!editor || editor->toPlainText() == editor->savedText())
            continue;
        const QMessageBox::StandardButton answer = QMessageBox::warning(
            this, QStringLiteral("Close Script"),
            QStringLiteral("Script %1 changed. Do you want to save it ?").arg(ui->tabWidget->tabToolTip(i)),
            QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel);
        if (answer == QMessageBox::Yes) {
            // A save that failed keeps the window, so that the text is not lost with it; a
            // cancelled save dialog goes on.
            if (!saveScript(i, false) && m_saveFailed) {
                event->ignore();
                return;
            }
        } else if (answer != QMessageBox::No) {
            event->ignore();
            return;
        }
    }
    // Comes after the questions, because a script saved for the first time in the loop has just
    // gained a path that belongs in the lists.
    saveSettings();
    if (m_console && m_console->threadActive()) {
        // Code that ignores the stop still runs on the console's thread: the console must
        // outlive this window until that code ends, so it leaves the window (a later window
        // takes it again).
        ui->bottomWidget->layout()->removeWidget(m_console);
        m_console->hide();
        // Without a parent the console is no longer among the children that the window deletes
        // with itself.
        m_console->setParent(nullptr);
        // The window is deleted a little after this call returns, and signals from the code still
        // running should not reach its handlers in between.
        disconnect(m_console, nullptr, this, nullptr);
    }
    // Sent before the event is accepted, while the window still exists, so that a receiver can
    // drop its pointer in time.
    Q_EMIT windowClosed();
    event->accept();
}

// Any drag with URLs is accepted, whatever the files are; the suffix is checked in dropEvent. A
// drag without URLs is not accepted here.
void ScriptingWindow::dragEnterEvent(QDragEnterEvent* event)
{
    if (event->mimeData()->hasUrls())
        event->acceptProposedAction();
}

void ScriptingWindow::dropEvent(QDropEvent* event)
{
    const QMimeData* data = event->mimeData();
    if (!data->hasUrls())
        return;
    const QList<QUrl> urls = data->urls();
    for (int i = 0; i < urls.size() && i < kMaxDroppedUrls; ++i) {
        // toLocalFile gives an empty string for a URL that is not a local file, such as a web
        // address, and hasPySuffix then rejects it.
        const QString file = urls[i].toLocalFile();
        if (hasPySuffix(file))
            openScript(file, true);
    }
    event->acceptProposedAction();
}
