// The script editor window: tabs of code editors above the Python console, with the menus,
// toolbar and status label through which scripts are created, opened, saved and run. The
// window keeps the recent files, the files open in tabs and six option flags in the
// plug-in's settings store. Running never happens here: the console queues the text.
#pragma once

#include <QColor>
#include <QList>
#include <QMainWindow>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <string>
#include <vector>

class QAction;
class QLabel;
class QMenu;
class QSplitter;
class QStatusBar;
class QTabWidget;
class QToolBar;
class QPyConsole;
class CodeEditor;

namespace zv {
class IZarvo;
}

struct Ui_ScriptingWindow
{
    QAction* acNewScript;
    QAction* acOpen;
    QAction* acSave;
    QAction* acRun;
    QAction* acStop;
    QAction* acReload;
    QAction* acFuncList;
    QAction* acRecentFiles;
    QAction* acSendAbort;
    QAction* acSaveAs;
    QAction* acSaveBeforeRun;
    QAction* acRunSelectedText;
    QAction* acRestartInterpreter;
    QAction* acClearConsole;
    QAction* acInstallPythonModule;
    QAction* acAutoReload;
    QAction* acClearBeforeRun;
    QAction* acUndo;
    QAction* acRedo;
    QAction* acDebug;
    QAction* acRestartBeforeRun;
    QAction* acAbout;
    QAction* acVerbose;
    QWidget* centralWidget;
    QWidget* innerWidget;
    QSplitter* splitter;
    QTabWidget* tabWidget;
    QWidget* bottomWidget;
    QStatusBar* statusBar;
    QMenu* menuFile;
    QMenu* menuEdit;
    QMenu* menuScript;
    QMenu* menuHelp;
    QToolBar* toolBar;
    void setupUi(QMainWindow* window);
};

class ScriptingWindow : public QMainWindow
{
    Q_OBJECT
public:
    ScriptingWindow(QWidget* parent, zv::IZarvo* zarvo);
    ~ScriptingWindow() override;

    bool restartInterpreter(bool clear);
    void newScript();
    void openScript(const QString& path, bool record);
    bool saveScript(int index, bool saveAs);
    void addToRecentFiles(const QString& path);
    void replaceInOpenedFiles(const QString& oldPath, const QString& newPath);
    void removeFromOpenedFiles(const QString& path);
    void reloadRecentFilesMenu();
    void loadSettings();
    void saveSettings();
    void setStatusText(const QString& text, QColor color = Qt::black);

    // The code that installs the named modules (a comma-separated answer) into the host's
    // own package folder; the quoted, escaped module list alone through modules.
    static QString installCode(const QString& answer, QString* modules = nullptr);
    // The console line that sets __file__ to path.
    static QString fileLine(const QString& path);

    QPyConsole* console() const { return m_console; }
    QLabel* statusLabel() const { return m_statusLabel; }
    Ui_ScriptingWindow* form() const { return ui; }
    const std::vector<std::string>& recentFiles() const { return m_recentFiles; }
    const std::vector<std::string>& openedFiles() const { return m_openedFiles; }
    CodeEditor* editorAt(int index) const;
    // The file dialogs of Open, Save and Save As, replaceable for callers without a user.
    QString (*openDialog)(const QString& caption) = nullptr;
    QString (*saveDialog)(const QString& caption) = nullptr;

Q_SIGNALS:
    void windowClosed();

public Q_SLOTS:
    void onCodeExecutionStart();
    void onCodeExecutionFinished();
    void onInterpreterStarted();
    void onInterpreterFinalized();
    void onRecentMenuItem();
    void onTextChanged(int index);
    void onTabMoved(int from, int to);

    void on_acNewScript_triggered();
    void on_acOpen_triggered();
    void on_acSave_triggered();
    void on_acSaveAs_triggered();
    void on_acRun_triggered();
    void on_acStop_triggered();
    void on_acReload_triggered();
    void on_acFuncList_triggered();
    void on_acSendAbort_triggered();
    void on_acRunSelectedText_triggered();
    void on_acRestartInterpreter_triggered();
    void on_acClearConsole_triggered();
    void on_acInstallPythonModule_triggered();
    void on_acUndo_triggered();
    void on_acRedo_triggered();
    void on_acDebug_triggered();
    void on_acVerbose_triggered();
    void on_acAbout_triggered();
    void on_tabWidget_tabCloseRequested(int index);

    void dropEvent(QDropEvent* event) override;

protected:
    void closeEvent(QCloseEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;

private:
    void connectEditor(CodeEditor* editor);
    void runCode(const QString& code);
    void setRunActions(bool run, bool stop, bool abort);

    Ui_ScriptingWindow* ui;
    QPyConsole* m_console = nullptr;
    QLabel* m_statusLabel = nullptr;
    zv::IZarvo* m_zarvo;
    std::vector<std::string> m_recentFiles;
    std::vector<std::string> m_openedFiles;
    // The last saveScript failed in writing (not in a cancelled dialog).
    bool m_saveFailed = false;
    // The Function List and About windows opened from here.
    QList<QPointer<QWidget>> m_ownWindows;
};
