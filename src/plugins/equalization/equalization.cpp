/*
 * Carries script calls over to the equalization windows, which live on the GUI thread. Calls that
 * change something are posted there and return at once; when they run, they look up the device's
 * window, which showWindow makes if there is none. Because of this delay, counters of posted shows
 * and starts stand in for what has not happened yet, and isRunning, getResultStr and refusalReason
 * take them into account. refusal tells a caller beforehand why a call would be turned down.
 * mClosed, set by onClose and cleared by initialize, keeps posted calls from acting after the
 * exit.
 */
#include "equalization.h"

#include "eqmpx2form.h"
#include "eqmpx3form.h"
#include "eqtpx2form.h"
#include "eqtpx3form.h"

#include <QApplication>
#include <QCoreApplication>
#include <QFileInfo>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <iterator>
#include <string>
#include <thread>

#include "eqscript.h"

#include "zv/IDev.h"
#include "zv/containers.h"

namespace PluginEqualization {

namespace {

// Posted calls run after the caller has returned, when its text may be gone, so they carry a copy.
// A null pointer becomes an empty string, as std::string cannot be built from null.
std::string copyText(const char* text) { return text ? std::string(text) : std::string(); }

// Empty when a file can be written at path (it is not made or changed here), else why not.
std::string unwritableReason(const std::string& path)
{
    if (path.empty())
        return "no file name given";
    const QFileInfo file(QString::fromStdString(path));
    if (file.exists()) {
        if (file.isDir())
            return "it is a folder";
        if (!file.isWritable())
            return "the file is not writable";
        return {};
    }
    // absolutePath resolves a relative name against the current directory, so "out/d.txt" is
    // checked as the folder "out" below it. The answer holds for the moment of the check only; the
    // saving itself is posted and comes later.
    const QFileInfo folder(file.absolutePath());
    if (!folder.exists())
        return "its folder " + folder.filePath().toStdString() + " does not exist";
    if (!folder.isDir())
        return folder.filePath().toStdString() + " is not a folder";
    if (!folder.isWritable())
        return "its folder " + folder.filePath().toStdString() + " is not writable";
    return {};
}

// The one plug-in object, made when the library is loaded.
Equalization gPlugin;

} // namespace

// Runs while the library is being loaded, before there is a core, so it only passes names to the
// base class. Whatever needs the core belongs in initialize.
Equalization::Equalization()
    : MultiDevPlugin<EqMpxForm>("equalization", "Plugin that equalize the detector", "Equalization")
{
}

Equalization& Equalization::instance() { return gPlugin; }

int Equalization::initialize(zv::IZarvo* core)
{
    int deviceTypes[] = {ZV_DEVTYPE_MPX2, ZV_DEVTYPE_TPX3, ZV_DEVTYPE_MPX3, ZV_DEVTYPE_TPX2};
    // Makes the plug-in usable again after an earlier onClose. The counters start empty, so
    // nothing left from before counts as a coming window or a running start.
    mClosed = false;
    {
        std::lock_guard<std::mutex> hold(mPendingLock);
        mPendingShows.clear();
        mPendingStarts.clear();
    }
    // The number is the length of deviceTypes. The same four types appear in both switches of
    // createViewAndAdd, so a new family has to be added in all these places.
    MultiDevPlugin<EqMpxForm>::initialize(core, deviceTypes, 4, nullptr, 0);
    return 0;
}

int Equalization::onClose()
{
    // Calls posted before the exit and run after it must not make windows again.
    mClosed = true;
    {
        // Calls that post drops after the exit never count themselves down, so their entries are
        // removed here.
        std::lock_guard<std::mutex> hold(mPendingLock);
        mPendingShows.clear();
        mPendingStarts.clear();
    }
    return MultiDevPlugin<EqMpxForm>::onClose();
}

EqMpxForm* Equalization::createViewAndAdd(zv::IDev* device)
{
    // A removed device is turned away before deviceType is called on it.
    if (!mCore || !device || isRemoved(device))
        return nullptr;
    switch (device->deviceType()) {
    case ZV_DEVTYPE_MPX2:
    case ZV_DEVTYPE_MPX3:
    case ZV_DEVTYPE_TPX3:
    case ZV_DEVTYPE_TPX2:
        break;
    default:
        // No window and no store for any other kind of device.
        return nullptr;
    }
    zv::ISettings* store = mCore->createPluginSettings(mName, device, ZV_STGTYPE_INI);
    if (!store)
        return nullptr;
    auto* settings = new QISettings(store, true);
    // Loaded before the window is made, because a window may read its settings in its constructor,
    // as EqTpx3Form does.
    store->load();
    // Each chip family has its own window; the types above are the only ones that get here.
    EqMpxForm* form;
    switch (device->deviceType()) {
    case ZV_DEVTYPE_MPX2: form = new EqMpx2Form(nullptr, mCore, device, settings); break;
    case ZV_DEVTYPE_MPX3: form = new EqMpx3Form(nullptr, mCore, device, settings); break;
    case ZV_DEVTYPE_TPX3: form = new EqTpx3Form(nullptr, mCore, device, settings); break;
    case ZV_DEVTYPE_TPX2: form = new EqTpx2Form(nullptr, mCore, device, settings); break;
    default: form = new EqMpxForm(nullptr, mCore, device, settings); break;
    }
    storeView(device, form, settings);
    // Despite its name, this key only makes the window visible at once; no run is started here.
    if (store->getBool("Settings", "AutoStart", false))
        form->show();
    return form;
}

// Hands fn to the GUI thread and returns without waiting. False means that fn will not run, and a
// caller that has counted the call must then take the count back. True is no promise that it runs:
// the exit may come in between.
bool Equalization::post(std::function<void()> fn)
{
    QCoreApplication* app = QCoreApplication::instance();
    if (!app || mClosed)
        return false;
    // With the application as context, the function runs in the application's thread, so a script
    // thread needs no event loop of its own. mClosed is tested again there because the exit may
    // have come since.
    QTimer::singleShot(0, app, [this, fn = std::move(fn)] {
        if (!mClosed)
            fn();
    });
    return true;
}

// Keeps an entry only while its count is above zero. Two posted shows give 2, the first one done
// leaves 1, and the second removes the entry. A countdown after onClose has cleared the map gives
// -1 and also ends without an entry. The device pointer is only a key and is not followed.
void Equalization::countPending(std::map<zv::IDev*, int>& counts, zv::IDev* dev, int change)
{
    std::lock_guard<std::mutex> hold(mPendingLock);
    const int count = counts[dev] + change;
    if (count > 0)
        counts[dev] = count;
    else
        counts.erase(dev);
}

int Equalization::pending(const std::map<zv::IDev*, int>& counts, zv::IDev* dev) const
{
    std::lock_guard<std::mutex> hold(mPendingLock);
    auto it = counts.find(dev);
    return it == counts.end() ? 0 : it->second;
}

void Equalization::waitForComingWindow(zv::IDev* dev) const
{
    // The GUI thread would wait for itself.
    QCoreApplication* app = QCoreApplication::instance();
    if (!app || QThread::currentThread() == app->thread())
        return;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kComingWindowWaitMs);
    // pending takes the lock anew in each pass and frees it before the sleep, so the GUI thread
    // can count down meanwhile. The loop also ends at the exit or when the time is up, and the
    // caller has to cope with a window still missing.
    while (pending(mPendingShows, dev) > 0 && !mClosed && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

// Compares addresses only, so even a pointer to something that no longer exists can be tested.
bool Equalization::isCoreDevice(zv::IDev* dev) const
{
    if (!dev || !mCore)
        return false;
    zv::PtrList<zv::IDev*> devices;
    mCore->deviceList(&devices);
    for (uint32_t i = 0; i < devices.size(); ++i)
        if (devices.get(i) == dev)
            return true;
    return false;
}

void Equalization::showWindow(zv::IDev* dev, bool show)
{
    // Counted before posting, so that no moment exists in which the window is on its way but
    // nothing says so.
    countPending(mPendingShows, dev, 1);
    const bool posted = post([this, dev, show] {
        // Only once the window is made (or cannot be): until then the checks of the calls
        // that follow count it as coming.
        struct Done {
            Equalization* plugin;
            zv::IDev* dev;
            // The destructor counts down on each way out of the function, including the early
            // returns.
            ~Done() { plugin->countPending(plugin->mPendingShows, dev, -1); }
        } done{this, dev};
        EqMpxForm* form = findWindow(dev);
        if (!form) {
            // A script may hand any pointer: only a device the core knows is asked its type.
            if (!isCoreDevice(dev))
                return;
            form = createViewAndAdd(dev);
        }
        if (!form)
            return;
        // With show false a missing window is still made and stays hidden, which gives scripts a
        // window to work with without showing it.
        form->setVisible(show);
        if (show)
            form->raise();
    });
    // The posted function would have counted down; as it will not run, this is done here.
    if (!posted)
        countPending(mPendingShows, dev, -1);
}

void Equalization::start(zv::IDev* dev)
{
    countPending(mPendingStarts, dev, 1);
    const bool posted = post([this, dev] {
        // Without a window nothing is started, but the count below still has to fall, or isRunning
        // would stay true.
        if (EqMpxForm* form = findWindow(dev)) {
            if (form->deviceGone())
                form->setRunFailed("the device went away");
            else
                form->intfStart();
        }
        // Only now: until the window's own flag has taken over, the start counts as running.
        countPending(mPendingStarts, dev, -1);
    });
    if (!posted)
        countPending(mPendingStarts, dev, -1);
}

void Equalization::abort(zv::IDev* dev)
{
    post([this, dev] {
        if (EqMpxForm* form = findWindow(dev))
            form->intfAbort();
    });
}

bool Equalization::isRunning(zv::IDev* dev)
{
    // The counter has to be read before the window's flag. The start lowers its count only after
    // intfStart has returned, so a count of 0 means that the flag is already set if the run began.
    // Read the other way round, a start running between the two reads would be missed: flag still
    // false, count already 0.
    bool running = pending(mPendingStarts, dev) > 0;
    withWindow(dev, [&](EqMpxForm* form) { running = running || form->intfIsRunning(); });
    return running;
}

void Equalization::saveDistribToFile(zv::IDev* dev, const char* fileName)
{
    post([this, dev, name = copyText(fileName)] {
        if (EqMpxForm* form = findWindow(dev))
            form->intfSaveDistribToFile(name.c_str());
    });
}

void Equalization::setParameter(zv::IDev* dev, const char* paramName, const char* value)
{
    post([this, dev, name = copyText(paramName), text = copyText(value)] {
        if (EqMpxForm* form = findWindow(dev))
            form->intfSetParameter(name.c_str(), text.c_str());
    });
}

void Equalization::getResultStr(zv::IDev* dev, const char* resultName, zv::IString* result) const
{
    const std::string name = copyText(resultName);
    waitForComingWindow(dev);
    QByteArray text;
    // The text is copied into a QByteArray inside the callback, so nothing of the window is used
    // afterwards. Without a window, result is left as it was.
    if (!withWindow(dev, [&](EqMpxForm* form) {
            text = (name == script::kLastError ? form->lastRunError() : form->intfGetResult(name.c_str())).toUtf8();
        }))
        return;
    if (result)
        result->set(text.constData());
}

int Equalization::refusal(zv::IDev* dev, const char* op, const char* arg1, const char* arg2, zv::IString* why) const
{
    std::string reason;
    const int kind = refusalReason(dev, copyText(op), copyText(arg1), copyText(arg2), reason);
    // An accepted call leaves the caller's string untouched, so only the returned kind tells
    // whether there is a reason to read.
    if (kind != CallAccepted && why)
        why->set(reason.c_str());
    return kind;
}

int Equalization::refusalReason(zv::IDev* dev, const std::string& op, const std::string& arg1,
                                const std::string& arg2, std::string& why) const
{
    // Each name needs its own branch below, except getResultStr, which is what remains at the end.
    // A name added only here would be checked as if it asked for a result.
    static const char* const kOperations[] = {"showWindow",        "start",        "abort",       "isRunning",
                                              "saveDistribToFile", "setParameter", "getResultStr"};
    if (std::find(std::begin(kOperations), std::end(kOperations), op) == std::end(kOperations)) {
        why = "unknown operation '" + op + "'";
        return RefusedValue;
    }
    if (mClosed || !mCore) {
        why = "the equalization plug-in is not running (the core has stopped)";
        return RefusedState;
    }
    // The windows need the graphical program: its Qt application with widgets, its event loop
    // and the GUI services the core was handed.
    if (!qobject_cast<QApplication*>(QCoreApplication::instance()) || !mCore->gui()) {
        why = "there is no GUI: the equalization windows exist only in the graphical program "
              "(from Python, start it with pyzarvogui.startgui; pyzarvo.start runs the core alone)";
        return RefusedState;
    }
    if (!dev) {
        why = "no device given";
        return RefusedValue;
    }
    if (isRemoved(dev) || !isCoreDevice(dev)) {
        why = "the device is not connected (it went away, or it is not one of the core's devices)";
        return RefusedState;
    }
    // The first use of dev as an object; the tests above have found it among the core's devices.
    const std::string device = "device '" + dev->fullName() + "'";
    const script::Family* family = script::family(dev->deviceType());
    if (!family) {
        why = device + " has no equalization window: equalization serves Medipix2/Timepix, Medipix3, Timepix3 "
                       "and Timepix2 devices";
        return RefusedState;
    }
    // Accepted before the window is looked for, because this is the call that makes it.
    if (op == "showWindow")
        return CallAccepted;

    // Everything else acts on the device's window, which showWindow makes: one that a
    // showWindow just posted is waited for (briefly), so that what follows sees it made.
    waitForComingWindow(dev);
    // Copied in one visit to the window, so the tests below need not reach for it again. The
    // defaults stand when there is no window.
    struct WindowState {
        bool present = false;
        bool running = false;
        bool gone = false;
        uint32_t chips = 0;
    } window;
    withWindow(dev, [&](EqMpxForm* form) {
        window.present = true;
        window.running = form->intfIsRunning();
        window.gone = form->deviceGone();
        window.chips = form->scriptChipCount();
    });
    // The wait may have ended without a window, by timeout or because this is the GUI thread. A
    // show still pending is then enough to go on.
    const bool coming = pending(mPendingShows, dev) > 0;
    if (!window.present && !coming) {
        why = device + " has no equalization window yet: make it with showWindow(device, 1) (or 0 to keep it hidden)";
        return RefusedState;
    }
    const std::string familyWindow = std::string("the ") + family->name + " equalization window";
    if (!family->runs) {
        why = familyWindow + " of " + device + " is not driven by scripts: it takes only showWindow";
        return RefusedState;
    }

    if (op == "start") {
        if (window.gone) {
            why = device + " went away";
            return RefusedState;
        }
        // The pending count catches a second start made before the first one has reached the
        // window.
        if (window.running || pending(mPendingStarts, dev) > 0) {
            why = "an equalization of " + device + " is running already";
            return RefusedState;
        }
        return CallAccepted;
    }
    // Accepted even when nothing is running, so a script need not ask first.
    if (op == "abort" || op == "isRunning")
        return CallAccepted;

    if (op == "saveDistribToFile") {
        const std::string reason = unwritableReason(arg1);
        if (reason.empty())
            return CallAccepted;
        why = "cannot write the distributions of " + device + " to '" + arg1 + "': " + reason;
        return RefusedValue;
    }

    if (op == "setParameter") {
        if (family->params.empty()) {
            why = familyWindow + " takes no parameters from scripts (its settings are set in the window)";
            return RefusedState;
        }
        // Collected only for the message after the loop; a match returns before the list is used.
        std::vector<std::string> names;
        for (const script::Param& param : family->params) {
            if (arg1 == param.name) {
                const std::string problem = script::checkValue(param, arg2);
                if (problem.empty())
                    return CallAccepted;
                why = "parameter '" + arg1 + "' " + problem;
                return RefusedValue;
            }
            names.push_back(param.name);
        }
        why = "unknown parameter '" + arg1 + "' of " + familyWindow + "; its parameters are " + script::joinNames(names);
        return RefusedValue;
    }

    // getResultStr
    std::string name;
    int chip = 0;
    const bool chipRead = script::splitResultName(arg1, &name, &chip);
    if (std::find(family->results.begin(), family->results.end(), name) == family->results.end()) {
        why = "unknown result '" + arg1 + "' of " + familyWindow + "; its results are " + script::joinNames(family->results);
        return RefusedValue;
    }
    // These two are accepted without a look at the chip index.
    if (name == "Masked" || name == script::kLastError)
        return CallAccepted;
    if (!chipRead) {
        why = "result '" + arg1 + "': the chip index in brackets is not a whole number";
        return RefusedValue;
    }
    // A window still coming has not read its chips yet: it answers for chip 0 only.
    if (chip < 0 || (window.present && uint32_t(chip) >= window.chips) || (!window.present && chip != 0)) {
        // With 4 chips, index 3 passes and index 4 ends here, with 0 to 3 named as the chips.
        why = "result '" + arg1 + "': " + device + " has no chip " + std::to_string(chip) + " (its chips are 0 to " +
              std::to_string(int(window.chips) - 1) + ")";
        return RefusedValue;
    }
    return CallAccepted;
}

} // namespace PluginEqualization

// C linkage keeps the name unmangled, so it can be looked up as written, and the visibility
// attribute exports it even from a library built with hidden symbols. The object behind the
// pointer is a static of this library, so the caller must not delete it.
extern "C" __attribute__((visibility("default"))) zv::IZvPlugin* zvGetPlugin()
{
    return PluginEqualization::Equalization::instance().plugin();
}
