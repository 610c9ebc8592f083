#include "zarvopro.h"

#include <pthread.h>
#include <sys/file.h>
#include <unistd.h>

#include <QApplication>
#include <QIcon>
#include <QLocale>
#include <QNetworkAccessManager>
#include <QSocketNotifier>
#include <QThreadPool>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "createthread.h"
#include "gui.h"
#include "startup.h"
#include "numberfields.h"
#include "wheelguard.h"
#include "windowfit.h"
#include "threads.h"
#include "zarvoloader.h"

namespace ZarvoPro {

namespace {

QIcon programIcon()
{
    QIcon icon;
    for (int size : {16, 32, 48, 96, 256})
        icon.addFile(QStringLiteral(":/icons/Zarvo_ikonka_white_%1x%1.png").arg(size), QSize(size, size));
    return icon;
}

} // namespace

int runZarvoPro(int& argc, char** argv)
{
    return runZarvoPro(argc, argv, LOCK_FILE_PATH);
}

int runZarvoPro(int& argc, char** argv, const char* lockPath)
{
    const bool takeLock = lockWanted(argc, argv);

    const std::string appDir = applicationDirectory(executablePath());
    if (!appDir.empty() && chdir(appDir.c_str()) != 0) {
        // Not reported: the core's own search names what it cannot find.
    }

    int lockFd = -1;
    if (takeLock) {
        lockFd = openLockFile(lockPath);
        if (lockFd < 0) {
            fprintf(stderr, "Failed to open ZarvoPro lock file (%s)\n", lockPath);
            return 1;
        }
        if (flock(lockFd, LOCK_EX | LOCK_NB) != 0) {
            fprintf(stderr, "Another instance of ZarvoPro is already running.\n");
            close(lockFd);
            return 1;
        }
    }

    installSignalHandlers();

    QGuiApplication::setHighDpiScaleFactorRoundingPolicy(Qt::HighDpiScaleFactorRoundingPolicy::PassThrough);
    auto* app = new QApplication(argc, argv);
    zarvoLoader.argc = argc;
    zarvoLoader.argv = argv;
    QApplication::setApplicationName(QStringLiteral("Zarvo"));
    QApplication::setApplicationDisplayName(QStringLiteral("Zarvo"));
    // The program is the host of its process: Qt gave the C library the user's locale, and the
    // plug-ins' own texts and files keep "." as the decimal point, as the core's do.
    setlocale(LC_NUMERIC, "C");
    QLocale::setDefault(QLocale(QLocale::English, QLocale::AnyScript, QLocale::AnyCountry));
    installWindowFit(app);
    installWheelGuard(app);
    installDecimalFields(app);

    gui = new GUI();
    gui->initialize();
    // The resources live in the GUI services' library, registered by its constructor.
    QApplication::setWindowIcon(programIcon());
    QApplication::setQuitOnLastWindowClosed(false);

    // SIGINT, SIGTERM and SIGHUP only write a byte into a pipe; the loop reads it here and
    // runs the program's exit.
    QSocketNotifier* interrupt = nullptr;
    if (interruptFd() >= 0) {
        interrupt = new QSocketNotifier(interruptFd(), QSocketNotifier::Read);
        QObject::connect(interrupt, &QSocketNotifier::activated, app, [] {
            char bytes[16];
            while (read(interruptFd(), bytes, sizeof(bytes)) > 0) {
            }
            requestExit();
        });
    }
    installExitHook();

    loaderStarting();
    // Joinable, unlike the other worker threads: the loader may have called into Qt (its boxes),
    // and Qt's record of such a thread is freed only when the thread has really ended, which
    // must happen before the application object and the process go.
    pthread_t loader{};
    auto runLoader = [](void*) -> void* {
        coreLoaderThread(nullptr);
        return nullptr;
    };
    if (pthread_create(&loader, nullptr, runLoader, nullptr) != 0) {
        // A program without its core would hold the lock and show nothing.
        fprintf(stderr, "Cannot start the thread that loads the zvcore library.\n");
        loaderEnded();
        delete interrupt;
        delete app;
        if (lockFd >= 0)
            close(lockFd);
        return 1;
    }

    auto* network = new QNetworkAccessManager();
    const int result = QApplication::exec();

    exiting = true;
    // Calls of other threads that wait for this one now get their cancel answers, so the
    // loader and the device threads cannot hang on a loop that no longer runs.
    gui->setExiting();
    // The core's start and its exit must not overlap.
    waitForLoader();
    pthread_join(loader, nullptr);
    if (int (*coreExit)(int) = zarvoLoader.zvExit.load()) {
        // An end without the core's own exit (SIGINT): its devices are closed off this
        // thread as well.
        closeDevicesOffGuiThread();
        coreExit(1);
    }

    delete network;
    if (lockFd >= 0)
        close(lockFd);
    gui->destroyWidgets();
    delete interrupt;
    // Qt's pool threads (image scaling and conversion) and the threads the windows and the
    // network ended are joined and given the time to leave before the application goes: one
    // still on its way out at the process's end would leave its thread data behind.
    QThreadPool::globalInstance()->waitForDone(5000);
    waitForLeavingThreads();
    delete app;
    // A start that never answered is still inside its hardware library: the static
    // destructors at the process's end would free that library's devices under it.
    if (bool (*leftInside)() = zarvoLoader.zvRunLeftInside.load(); leftInside && leftInside()) {
        std::fflush(nullptr);
        std::_Exit(result);
    }
    return result;
}

} // namespace ZarvoPro
