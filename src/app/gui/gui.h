// The GUI services object: the one zv::IGUI of the process. The graphical program and the
// GUI-starting Python module create it on the GUI thread, call initialize(), and hand it to
// the core with zvSetGui. It lives until the process exits.
//
// Any thread may call the zv::IGUI operations. On the GUI thread a call runs at once; from
// another thread it is carried over by a blocking queued signal and the caller waits until
// the GUI thread has done the work (for a dialog: until the user has answered). Every call
// keeps its own result, so two callers never see each other's answers.
#pragma once

#include <QList>
#include <QObject>
#include <QRecursiveMutex>
#include <QString>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "zv/IGUI.h"

class QMenu;
class QProgressDialog;
class QSystemTrayIcon;
class Splash;

namespace ZarvoPro {

class QtGuiThreadFunc;

// What a dialog hands back to its caller: the result code, and the text or the flags of the
// dialogs that have one.
struct DialogResult {
    int code = 0;
    QString text;
    QList<int> list;
};

class GUI : public QObject, public zv::IGUI {
    Q_OBJECT

public:
    // Callers copy texts into buffers of this size, the last byte always a zero.
    static constexpr int OUTPUT_SIZE = 512;

    // On the GUI thread, after the Qt application exists.
    GUI();
    // Deletes no widget: the object may outlive the Qt application at process exit.
    ~GUI() override;

    // Builds the application icon and the (hidden) tray icon and connects the signals to
    // their slots. Once, on the GUI thread, before the object is handed to the core.
    void initialize();
    // Hides the tray icon. Any thread: from another one it is done on the GUI thread later.
    void finalize();
    // Called on the GUI thread once its event loop has returned: from now on calls from
    // other threads answer at once with their cancel results, and calls already waiting
    // are answered the same way before this returns. GUI-thread calls still work.
    void setExiting();
    bool isExiting() const { return mExiting.load(); }
    // Deletes the tray icon, the menu, the splash windows and an open progress dialog. On
    // the GUI thread, when the program no longer calls the object, before the Qt
    // application goes.
    void destroyWidgets();

    // The parts the program shows, for whoever has to look at them (null when none).
    QSystemTrayIcon* trayIcon() const { return mTrayIcon; }
    Splash* splash() const { return mSplash; }
    QProgressDialog* progressDialog() const { return mProgress; }

    // zv::IGUI
    void showSplash(bool show) override;
    void setSplashMessage(const char* message) override;
    void setSplashVersion(const char* version) override;
    void setSplashBuild(const char* build) override;
    void showAboutBox(const char* version, const char* text2, const char* text3, const char* buildNumber,
                      const char* date) override;
    void setMenu(zv::IMenuItem* root) override;
    void showMessageBox(const char* title, const char* message, int msgType) override;
    int showConfirmMessageBox(const char* title, const char* message, int optionType, int msgType) override;
    int showInputDialog(const char* title, const char* message, const char* defaultValue, char* output) override;
    int showProgressDialog(const char* text, const char* cancelButton, int min, int max, int value,
                           unsigned flags) override;
    int showOptionDialog(const char* title, const char* message, const char* options, unsigned flags) override;
    int showOpenFileDialog(const char* title, const char* directory, const char* filters, char* output) override;
    int showSaveFileDialog(const char* title, const char* directory, const char* filters, char* output) override;
    int showMultipleChoiceDialog(const char* title, const char* message, const char* columns, const char* items,
                                 int* selectedItems, unsigned itemCount, unsigned flags) override;
    void runInGuiThread(void (*function)(unsigned long long), unsigned long long userData, bool wait) override;
    bool isGuiThread() override;
    void runOutsideModalLoops(void (*function)(unsigned long long), unsigned long long userData, bool wait) override;

    // Copies text as UTF-8 into a caller's buffer of OUTPUT_SIZE bytes: at most 511 bytes,
    // cut before a character that does not fit whole, the rest zero-filled. Null output:
    // nothing is written.
    static void copyToOutput(const QString& text, char* output);

signals:
    void sigShowSplash(bool show);
    void sigSetSplashMessage(QString message);
    void sigSetSplashVersion(QString version);
    void sigSetSplashBuild(QString build);
    void sigShowAboutBox(QString version, QString text2, QString text3, QString buildNumber, QString date);
    void sigSetMenu();
    void sigShowMessageBox(QString title, QString message, int msgType);
    int sigShowConfirmMessageBox(QString title, QString message, int optionType, int msgType);
    ZarvoPro::DialogResult sigShowInputDialog(QString title, QString message, QString defaultValue);
    int sigShowProgressDialog(QString text, QString cancelButton, int min, int max, int value, unsigned flags);
    int sigShowOptionDialog(QString title, QString message, QString options, unsigned flags);
    ZarvoPro::DialogResult sigShowOpenFileDialog(QString title, QString directory, QString filters);
    ZarvoPro::DialogResult sigShowSaveFileDialog(QString title, QString directory, QString filters);
    ZarvoPro::DialogResult sigShowMultipleChoiceDialog(QString title, QString message, QString columns,
                                                       QString items, QList<int> selectedItems,
                                                       unsigned itemCount, unsigned flags);

private slots:
    void sltShowSplash(bool show);
    void sltSetSplashMessage(QString message);
    void sltSetSplashVersion(QString version);
    void sltSetSplashBuild(QString build);
    void sltShowAboutBox(QString version, QString text2, QString text3, QString buildNumber, QString date);
    void sltSetMenu();
    void sltShowMessageBox(QString title, QString message, int msgType);
    int sltShowConfirmMessageBox(QString title, QString message, int optionType, int msgType);
    ZarvoPro::DialogResult sltShowInputDialog(QString title, QString message, QString defaultValue);
    int sltShowProgressDialog(QString text, QString cancelButton, int min, int max, int value, unsigned flags);
    int sltShowOptionDialog(QString title, QString message, QString options, unsigned flags);
    ZarvoPro::DialogResult sltShowOpenFileDialog(QString title, QString directory, QString filters);
    ZarvoPro::DialogResult sltShowSaveFileDialog(QString title, QString directory, QString filters);
    ZarvoPro::DialogResult sltShowMultipleChoiceDialog(QString title, QString message, QString columns,
                                                       QString items, QList<int> selectedItems,
                                                       unsigned itemCount, unsigned flags);
    void sltMenuTriggered();

private:
    void connectSlots();
    void showSplashScreen();
    void addToQMenu(const zv::IMenuItem* item, QMenu* menu, QMenu* owner);
    // The core's own "Quit".
    static bool isExitItem(const zv::IMenuItem* item);

    // Runs direct() on the GUI thread, or emitSignal() from another thread, holding the
    // call mutex when takesMutex. Answers cancelled without waiting once the program exits.
    template <typename R, typename Direct, typename Emit>
    R marshal(bool takesMutex, R cancelled, Direct direct, Emit emitSignal);
    // True in a slot reached through its signal once the program exits: the caller is on
    // another thread and gets its cancel result without a dialog.
    bool answersAtOnce() const { return mExiting.load() && sender() == this; }
    // Counts a call that waits for the GUI thread; false once the program exits.
    bool enterCall();
    void leaveCall();

    std::atomic<zv::IMenuItem*> mMenuRoot{nullptr};
    QRecursiveMutex mCallMutex;
    QSystemTrayIcon* mTrayIcon = nullptr;
    QMenu* mMenu = nullptr;
    QProgressDialog* mProgress = nullptr;
    Splash* mSplash = nullptr;
    // Every splash ever made: each showSplash(true) makes a new one and keeps the others.
    QList<Splash*> mSplashes;
    QtGuiThreadFunc* mDispatcher = nullptr;

    std::atomic<bool> mExiting{false};
    std::mutex mStateLock;
    std::condition_variable mStateChanged;
    int mWaitingCalls = 0;
};

} // namespace ZarvoPro

Q_DECLARE_METATYPE(ZarvoPro::DialogResult)
