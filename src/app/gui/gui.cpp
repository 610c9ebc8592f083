#include "gui.h"

#include <sys/stat.h>

#include <QApplication>
#include <QIcon>
#include <QInputDialog>
#include <QMenu>
#include <QMessageBox>
#include <QPointer>
#include <QProgressDialog>
#include <QSystemTrayIcon>
#include <QThread>

#include "dlgabout.h"
#include "dlgmultiplechoice.h"
#include "guithreadfunc.h"
#include "qmyfiledialog.h"
#include "splash.h"
#include "threads.h"
#include "windowend.h"
#include "zv/IMenuItem.h"
#include "zv/containers.h"

// The resources of a static library register only when asked to, and the macro must not
// stand inside a namespace.
static void initGuiResources()
{
    Q_INIT_RESOURCE(zarvogui);
}

namespace ZarvoPro {

namespace {

QString fromUtf8(const char* text)
{
    return text ? QString::fromUtf8(text) : QString();
}

QMessageBox::Icon iconOf(int msgType)
{
    switch (msgType) {
    case ZV_MSGBOX_ICON_INFORMATION:
        return QMessageBox::Information;
    case ZV_MSGBOX_ICON_CRITICAL:
        return QMessageBox::Critical;
    case ZV_MSGBOX_ICON_WARNING:
        return QMessageBox::Warning;
    case ZV_MSGBOX_ICON_QUESTION:
        return QMessageBox::Question;
    default:
        return QMessageBox::NoIcon;
    }
}

QIcon applicationIcon()
{
    QIcon icon;
    for (int size : {16, 32, 48, 96, 256})
        icon.addFile(QStringLiteral(":/icons/Zarvo_ikonka_white_%1x%1.png").arg(size), QSize(size, size));
    return icon;
}

// The box of showMessageBox and showConfirmMessageBox: stays on top, icon by message type.
void prepareBox(QMessageBox& box, const QString& title, const QString& message, int msgType)
{
    box.setText(message);
    box.setWindowTitle(title);
    box.setWindowFlags(box.windowFlags() | Qt::WindowStaysOnTopHint);
    box.setIcon(iconOf(msgType));
}

int answerOf(QMessageBox::StandardButton button)
{
    switch (button) {
    case QMessageBox::Yes:
        return ZV_MSGBOX_RES_YES;
    case QMessageBox::No:
        return ZV_MSGBOX_RES_NO;
    case QMessageBox::Cancel:
        return ZV_MSGBOX_RES_CANCEL;
    case QMessageBox::Ok:
        return ZV_MSGBOX_RES_OK;
    case QMessageBox::Close:
        return ZV_MSGBOX_RES_CLOSE;
    default:
        return 0;
    }
}

// The answers of every dialog that is not shown because the program exits.
constexpr int CONFIRM_CANCELLED = 0;
constexpr int OPTION_CANCELLED = -1;
constexpr int PROGRESS_CANCELLED = 0;

DialogResult cancelledResult()
{
    DialogResult result;
    result.code = 1;
    return result;
}

} // namespace

GUI::GUI()
{
    initGuiResources();
    qRegisterMetaType<ZarvoPro::DialogResult>();
    qRegisterMetaType<QList<int>>();
    mDispatcher = new QtGuiThreadFunc(&mExiting);
    if (QCoreApplication* app = QCoreApplication::instance()) {
        moveToThread(app->thread());
        mDispatcher->moveToThread(app->thread());
    }
}

GUI::~GUI()
{
    // The dispatcher is no widget and receives nothing once the loop has gone.
    delete mDispatcher;
}

void GUI::initialize()
{
    mTrayIcon = new QSystemTrayIcon(applicationIcon());
    connectSlots();
}

void GUI::connectSlots()
{
    const auto blocking = Qt::BlockingQueuedConnection;
    connect(this, &GUI::sigShowSplash, this, &GUI::sltShowSplash, blocking);
    connect(this, &GUI::sigSetSplashMessage, this, &GUI::sltSetSplashMessage, blocking);
    connect(this, &GUI::sigSetSplashVersion, this, &GUI::sltSetSplashVersion, blocking);
    connect(this, &GUI::sigSetSplashBuild, this, &GUI::sltSetSplashBuild, blocking);
    connect(this, &GUI::sigShowAboutBox, this, &GUI::sltShowAboutBox, blocking);
    connect(this, &GUI::sigSetMenu, this, &GUI::sltSetMenu, blocking);
    connect(this, &GUI::sigShowMessageBox, this, &GUI::sltShowMessageBox, blocking);
    connect(this, &GUI::sigShowConfirmMessageBox, this, &GUI::sltShowConfirmMessageBox, blocking);
    connect(this, &GUI::sigShowInputDialog, this, &GUI::sltShowInputDialog, blocking);
    connect(this, &GUI::sigShowProgressDialog, this, &GUI::sltShowProgressDialog, blocking);
    connect(this, &GUI::sigShowOptionDialog, this, &GUI::sltShowOptionDialog, blocking);
    connect(this, &GUI::sigShowOpenFileDialog, this, &GUI::sltShowOpenFileDialog, blocking);
    connect(this, &GUI::sigShowSaveFileDialog, this, &GUI::sltShowSaveFileDialog, blocking);
    connect(this, &GUI::sigShowMultipleChoiceDialog, this, &GUI::sltShowMultipleChoiceDialog, blocking);
}

void GUI::finalize()
{
    if (isGuiThread()) {
        if (mTrayIcon)
            mTrayIcon->hide();
        return;
    }
    // The core may exit on any thread; the icon is the GUI thread's.
    QMetaObject::invokeMethod(
        this, [this] {
            if (mTrayIcon)
                mTrayIcon->hide();
        },
        Qt::QueuedConnection);
}

void GUI::destroyWidgets()
{
    delete mTrayIcon;
    mTrayIcon = nullptr;
    delete mMenu;
    mMenu = nullptr;
    delete mProgress;
    mProgress = nullptr;
    qDeleteAll(mSplashes);
    mSplashes.clear();
    mSplash = nullptr;
}

bool GUI::enterCall()
{
    std::lock_guard<std::mutex> hold(mStateLock);
    if (mExiting.load())
        return false;
    ++mWaitingCalls;
    return true;
}

void GUI::leaveCall()
{
    {
        std::lock_guard<std::mutex> hold(mStateLock);
        --mWaitingCalls;
    }
    mStateChanged.notify_all();
}

void GUI::setExiting()
{
    {
        std::lock_guard<std::mutex> hold(mStateLock);
        mExiting = true;
    }
    // Calls that were already on their way wait for this thread; deliver them (their slots
    // now answer at once) until none is left. A caller between its count and its post is
    // waited for a moment. Only this object's own calls are delivered: the rest of the
    // program's queue stays as the ended loop left it.
    for (;;) {
        QCoreApplication::sendPostedEvents(this);
        QCoreApplication::sendPostedEvents(mDispatcher);
        std::unique_lock<std::mutex> hold(mStateLock);
        if (mWaitingCalls == 0)
            break;
        mStateChanged.wait_for(hold, std::chrono::milliseconds(5));
    }
}

bool GUI::isGuiThread()
{
    QCoreApplication* app = QCoreApplication::instance();
    return app && QThread::currentThread() == app->thread();
}

template <typename R, typename Direct, typename Emit>
R GUI::marshal(bool takesMutex, R cancelled, Direct direct, Emit emitSignal)
{
    if (!QCoreApplication::instance())
        return cancelled;
    if (isGuiThread()) {
        // A worker holding the mutex waits for this very thread, so waiting for the mutex
        // here would block both for good: the call then runs without it.
        const bool held = takesMutex && mCallMutex.tryLock();
        R result = direct();
        if (held)
            mCallMutex.unlock();
        return result;
    }
    if (mExiting.load())
        return cancelled;
    if (takesMutex)
        mCallMutex.lock();
    R result = cancelled;
    if (enterCall()) {
        result = emitSignal();
        leaveCall();
    }
    if (takesMutex)
        mCallMutex.unlock();
    return result;
}

// ---------------------------------------------------------------------------------------
// Splash and about box

void GUI::showSplash(bool show)
{
    marshal<int>(
        false, 0, [&] { sltShowSplash(show); return 0; }, [&] { emit sigShowSplash(show); return 0; });
}

void GUI::setSplashMessage(const char* message)
{
    const QString text = fromUtf8(message);
    marshal<int>(
        false, 0, [&] { sltSetSplashMessage(text); return 0; }, [&] { emit sigSetSplashMessage(text); return 0; });
}

void GUI::setSplashVersion(const char* version)
{
    const QString text = fromUtf8(version);
    marshal<int>(
        false, 0, [&] { sltSetSplashVersion(text); return 0; }, [&] { emit sigSetSplashVersion(text); return 0; });
}

void GUI::setSplashBuild(const char* build)
{
    const QString text = fromUtf8(build);
    marshal<int>(
        false, 0, [&] { sltSetSplashBuild(text); return 0; }, [&] { emit sigSetSplashBuild(text); return 0; });
}

void GUI::showAboutBox(const char* version, const char* text2, const char* text3, const char* buildNumber,
                       const char* date)
{
    const QString v = fromUtf8(version), t2 = fromUtf8(text2), t3 = fromUtf8(text3), b = fromUtf8(buildNumber),
                  d = fromUtf8(date);
    marshal<int>(
        true, 0, [&] { sltShowAboutBox(v, t2, t3, b, d); return 0; },
        [&] { emit sigShowAboutBox(v, t2, t3, b, d); return 0; });
}

void GUI::showSplashScreen()
{
    mSplash = new Splash(nullptr);
    mSplashes.append(mSplash);
    mSplash->showSplash(true);
    mSplash->setText(QStringLiteral("Initializing..."));
}

void GUI::sltShowSplash(bool show)
{
    if (show)
        showSplashScreen();
    else if (mSplash)
        mSplash->showSplash(false);
}

void GUI::sltSetSplashMessage(QString message)
{
    if (mSplash)
        mSplash->setText(message);
}

void GUI::sltSetSplashVersion(QString version)
{
    if (mSplash)
        mSplash->setVersion(version);
}

void GUI::sltSetSplashBuild(QString build)
{
    if (mSplash)
        mSplash->setBuild(build);
}

void GUI::sltShowAboutBox(QString version, QString text2, QString text3, QString buildNumber, QString date)
{
    if (answersAtOnce())
        return;
    auto* box = new DlgAbout(nullptr, version, text2, text3, buildNumber, date);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->show();
}

// ---------------------------------------------------------------------------------------
// Menu

void GUI::setMenu(zv::IMenuItem* root)
{
    marshal<int>(
        true, 0,
        [&] {
            mMenuRoot = root;
            sltSetMenu();
            return 0;
        },
        [&] {
            mMenuRoot = root;
            emit sigSetMenu();
            return 0;
        });
}

void GUI::sltSetMenu()
{
    const zv::IMenuItem* root = mMenuRoot.load();
    auto* menu = new QMenu(root ? fromUtf8(root->name()) : QString());
    if (root)
        addToQMenu(root, menu, menu);
#ifdef Q_OS_MACOS
    menu->setAsDockMenu();
#endif
    if (mTrayIcon) {
        mTrayIcon->setContextMenu(menu);
        mTrayIcon->show();
    }
    // The previous menu may be the one whose entry is running right now (an entry that
    // changes the menu), so it goes once control is back in the event loop.
    if (mMenu)
        mMenu->deleteLater();
    mMenu = menu;
}

void GUI::addToQMenu(const zv::IMenuItem* item, QMenu* menu, QMenu* owner)
{
    zv::PtrList<const zv::IMenuItem*> children;
    item->children(&children);
    for (const zv::IMenuItem* child : children.vect()) {
        if (!child)
            continue;
        if (child->isMenu()) {
            // Owned by the top menu, so one deletion frees the whole tree.
            auto* submenu = new QMenu(fromUtf8(child->name()), owner);
            addToQMenu(child, submenu, owner);
            menu->addMenu(submenu);
        } else if (child->isSeparator()) {
            menu->addSeparator();
        } else {
            auto* action = new QAction(fromUtf8(child->name()), owner);
            action->setData(QVariant::fromValue(reinterpret_cast<quintptr>(child)));
            action->setMenuRole(QAction::NoRole);
            connect(action, &QAction::triggered, this, &GUI::sltMenuTriggered);
            menu->addAction(action);
        }
    }
}

void GUI::sltMenuTriggered()
{
    auto* action = qobject_cast<QAction*>(sender());
    if (!action)
        return;
    const auto* item = reinterpret_cast<const zv::IMenuItem*>(action->data().value<quintptr>());
    if (!item)
        return;
    // The exit deletes the plug-ins' windows: picked while a dialog or box runs its loop, it
    // waits until they are closed and their loops have returned. The item is read again from
    // the action then: a menu rebuilt or taken down in the meantime drops the pick.
    if (isExitItem(item) && zvwin::insideModalLoop()) {
        QPointer<QAction> picked(action);
        zvwin::exitOutsideModalLoops(this, [this, picked] {
            if (!picked || mExiting.load())
                return;
            if (const auto* again = reinterpret_cast<const zv::IMenuItem*>(picked->data().value<quintptr>()))
                again->callFunc();
        });
        return;
    }
    item->callFunc();
}

bool GUI::isExitItem(const zv::IMenuItem* item)
{
    return item && !item->isMenu() && qstrcmp(item->module(), "core") == 0 && qstrcmp(item->name(), "Quit") == 0;
}

// ---------------------------------------------------------------------------------------
// Message boxes and dialogs

void GUI::showMessageBox(const char* title, const char* message, int msgType)
{
    const QString t = fromUtf8(title), m = fromUtf8(message);
    marshal<int>(
        true, 0, [&] { sltShowMessageBox(t, m, msgType); return 0; },
        [&] { emit sigShowMessageBox(t, m, msgType); return 0; });
}

void GUI::sltShowMessageBox(QString title, QString message, int msgType)
{
    if (answersAtOnce())
        return;
    QMessageBox box;
    prepareBox(box, title, message, msgType);
    box.setStandardButtons(QMessageBox::Ok);
    box.setDefaultButton(QMessageBox::Ok);
    box.exec();
}

int GUI::showConfirmMessageBox(const char* title, const char* message, int optionType, int msgType)
{
    const QString t = fromUtf8(title), m = fromUtf8(message);
    return marshal<int>(
        true, CONFIRM_CANCELLED, [&] { return sltShowConfirmMessageBox(t, m, optionType, msgType); },
        [&] { return emit sigShowConfirmMessageBox(t, m, optionType, msgType); });
}

int GUI::sltShowConfirmMessageBox(QString title, QString message, int optionType, int msgType)
{
    if (answersAtOnce())
        return CONFIRM_CANCELLED;
    QMessageBox box;
    prepareBox(box, title, message, msgType);
    switch (optionType) {
    case ZV_MSGBOX_BTN_YES_NO:
        box.setStandardButtons(QMessageBox::Yes | QMessageBox::No);
        break;
    case ZV_MSGBOX_BTN_YES_NO_CANCEL:
        box.setStandardButtons(QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel);
        break;
    case ZV_MSGBOX_BTN_OK_CANCEL:
        box.setStandardButtons(QMessageBox::Ok | QMessageBox::Cancel);
        break;
    default:
        break;
    }
    box.exec();
    QAbstractButton* pressed = box.clickedButton();
    return pressed ? answerOf(box.standardButton(pressed)) : 0;
}

int GUI::showInputDialog(const char* title, const char* message, const char* defaultValue, char* output)
{
    const QString t = fromUtf8(title), m = fromUtf8(message), d = fromUtf8(defaultValue);
    // The mutex covers the copy too: the buffer is the caller's, filled before it goes on.
    DialogResult result = marshal<DialogResult>(
        true, cancelledResult(), [&] { return sltShowInputDialog(t, m, d); },
        [&] { return emit sigShowInputDialog(t, m, d); });
    copyToOutput(result.text, output);
    return result.code;
}

DialogResult GUI::sltShowInputDialog(QString title, QString message, QString defaultValue)
{
    if (answersAtOnce())
        return cancelledResult();
    bool accepted = false;
    DialogResult result;
    result.text = QInputDialog::getText(nullptr, title, message, QLineEdit::Normal, defaultValue, &accepted);
    if (!accepted)
        result.text.clear();
    result.code = accepted ? 0 : 1;
    return result;
}

int GUI::showProgressDialog(const char* text, const char* cancelButton, int min, int max, int value,
                            unsigned flags)
{
    const QString t = fromUtf8(text), c = fromUtf8(cancelButton);
    return marshal<int>(
        true, PROGRESS_CANCELLED, [&] { return sltShowProgressDialog(t, c, min, max, value, flags); },
        [&] { return emit sigShowProgressDialog(t, c, min, max, value, flags); });
}

int GUI::sltShowProgressDialog(QString text, QString cancelButton, int min, int max, int value, unsigned)
{
    if (answersAtOnce())
        return PROGRESS_CANCELLED;
    if (!mProgress) {
        mProgress = new QProgressDialog(text, cancelButton, min, max);
        mProgress->setMinimumDuration(10);
        mProgress->setValue(value);
        return 1;
    }
    // Read before setValue: reaching the maximum resets the dialog, which forgets a cancel.
    const bool cancelled = mProgress->wasCanceled();
    if (!cancelled)
        mProgress->setValue(value);
    if (value == max || cancelled) {
        delete mProgress;
        mProgress = nullptr;
    }
    return cancelled ? 0 : 1;
}

int GUI::showOptionDialog(const char* title, const char* message, const char* options, unsigned flags)
{
    const QString t = fromUtf8(title), m = fromUtf8(message), o = fromUtf8(options);
    return marshal<int>(
        true, OPTION_CANCELLED, [&] { return sltShowOptionDialog(t, m, o, flags); },
        [&] { return emit sigShowOptionDialog(t, m, o, flags); });
}

int GUI::sltShowOptionDialog(QString title, QString message, QString options, unsigned)
{
    if (answersAtOnce())
        return OPTION_CANCELLED;
    const QStringList parts = options.split(QLatin1Char('|'));
    bool accepted = false;
    const QString chosen = QInputDialog::getItem(nullptr, title, message, parts, 0, false, &accepted);
    if (!accepted || chosen.isEmpty())
        return OPTION_CANCELLED;
    return static_cast<int>(parts.indexOf(chosen));
}

int GUI::showOpenFileDialog(const char* title, const char* directory, const char* filters, char* output)
{
    const QString t = fromUtf8(title), d = fromUtf8(directory), f = fromUtf8(filters);
    DialogResult result = marshal<DialogResult>(
        true, cancelledResult(), [&] { return sltShowOpenFileDialog(t, d, f); },
        [&] { return emit sigShowOpenFileDialog(t, d, f); });
    copyToOutput(result.text, output);
    return result.code;
}

DialogResult GUI::sltShowOpenFileDialog(QString title, QString directory, QString filters)
{
    if (answersAtOnce())
        return cancelledResult();
    struct stat info;
    if (stat(directory.toUtf8().constData(), &info) != 0)
        directory.clear();
    DialogResult result;
    result.text = QMyFileDialog::getOpenFileName(nullptr, title, directory, filters, nullptr, {});
    result.code = result.text.isEmpty() ? 1 : 0;
    return result;
}

int GUI::showSaveFileDialog(const char* title, const char* directory, const char* filters, char* output)
{
    const QString t = fromUtf8(title), d = fromUtf8(directory), f = fromUtf8(filters);
    DialogResult result = marshal<DialogResult>(
        true, cancelledResult(), [&] { return sltShowSaveFileDialog(t, d, f); },
        [&] { return emit sigShowSaveFileDialog(t, d, f); });
    copyToOutput(result.text, output);
    return result.code;
}

DialogResult GUI::sltShowSaveFileDialog(QString title, QString directory, QString filters)
{
    if (answersAtOnce())
        return cancelledResult();
    DialogResult result;
    result.text = QMyFileDialog::getSaveFileName(nullptr, title, directory, filters, nullptr, {}, QString());
    result.code = result.text.isEmpty() ? 1 : 0;
    return result;
}

int GUI::showMultipleChoiceDialog(const char* title, const char* message, const char* columns, const char* items,
                                  int* selectedItems, unsigned itemCount, unsigned flags)
{
    const QString t = fromUtf8(title), m = fromUtf8(message), c = fromUtf8(columns), i = fromUtf8(items);
    // Without an array there are no flags to read or to write back.
    const unsigned count = selectedItems ? itemCount : 0;
    QList<int> flagsIn;
    flagsIn.reserve(count);
    for (unsigned n = 0; n < count; ++n)
        flagsIn.append(selectedItems[n]);
    DialogResult result = marshal<DialogResult>(
        true, cancelledResult(), [&] { return sltShowMultipleChoiceDialog(t, m, c, i, flagsIn, count, flags); },
        [&] { return emit sigShowMultipleChoiceDialog(t, m, c, i, flagsIn, count, flags); });
    for (unsigned n = 0; n < count && n < static_cast<unsigned>(result.list.size()); ++n)
        selectedItems[n] = result.list[n];
    return result.code;
}

DialogResult GUI::sltShowMultipleChoiceDialog(QString title, QString message, QString columns, QString items,
                                              QList<int> selectedItems, unsigned, unsigned flags)
{
    DialogResult result = cancelledResult();
    result.list = selectedItems;
    if (answersAtOnce())
        return result;
    DlgMultipleChoice dialog;
    if (mSplash)
        mSplash->enableOnTop(false);
    result.code = dialog.showMultipleChoiceDialog(title, message, columns, items, result.list, static_cast<int>(flags));
    if (mSplash)
        mSplash->enableOnTop(true);
    return result;
}

// ---------------------------------------------------------------------------------------
// Calls into the GUI thread

void GUI::runInGuiThread(void (*function)(unsigned long long), unsigned long long userData, bool wait)
{
    if (!function || !QCoreApplication::instance())
        return;
    const bool onGuiThread = isGuiThread();
    if (wait && onGuiThread) {
        function(userData);
        return;
    }
    if (!wait) {
        if (!onGuiThread && mExiting.load())
            return;
        mDispatcher->post(function, userData, nullptr);
        return;
    }
    if (!enterCall())
        return;
    Event done;
    mDispatcher->post(function, userData, &done);
    done.wait(ZV_TIMEOUT_INFINITE);
    leaveCall();
}

void GUI::runOutsideModalLoops(void (*function)(unsigned long long), unsigned long long userData, bool wait)
{
    if (!function || !QCoreApplication::instance())
        return;
    if (isGuiThread()) {
        // Once the loop has ended no modal loop runs below any more, and none would come back.
        if (mExiting.load()) {
            zvwin::closeModalWindows();
            function(userData);
            return;
        }
        zvwin::exitOutsideModalLoops(this, [function, userData] { function(userData); });
        return;
    }
    if (!wait) {
        if (mExiting.load())
            return;
        QMetaObject::invokeMethod(
            this, [this, function, userData] { runOutsideModalLoops(function, userData, false); }, Qt::QueuedConnection);
        return;
    }
    // Bounded: loops that do not return within it are not waited for any longer.
    zvwin::closeModalLoopsFirst(this);
    runInGuiThread(function, userData, true);
}

void GUI::copyToOutput(const QString& text, char* output)
{
    if (!output)
        return;
    const QByteArray bytes = text.toUtf8();
    qsizetype length = std::min<qsizetype>(bytes.size(), OUTPUT_SIZE - 1);
    // Step back over continuation bytes (10xxxxxx) of a character the cut would split.
    if (length < bytes.size()) {
        while (length > 0 && (static_cast<unsigned char>(bytes[length]) & 0xC0) == 0x80)
            --length;
    }
    memcpy(output, bytes.constData(), static_cast<size_t>(length));
    memset(output + length, 0, static_cast<size_t>(OUTPUT_SIZE - length));
}

} // namespace ZarvoPro
