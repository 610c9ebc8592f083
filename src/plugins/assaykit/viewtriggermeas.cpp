/*
 * Runs triggered measurements on the core's pixel devices in two tabs: one for devices that wait
 * for an external start, one where a worker loop triggers the ticked devices together.
 * refreshTab() fills both from the core's device list; a Start gives the ticked devices their
 * file, mode and parameters through the device-control interface and then starts them. The
 * software loop reports its end by a signal, on which the GUI thread restores the button, status
 * and trigger mode. A device may be removed meanwhile, so the lists of gone, looping, hardware-run
 * and previewed devices are shared with forgetDevice() under mGoneLock.
 */
#include "viewtriggermeas.h"
#include "startclickguard.h"

#include <memory>
#include <vector>

#include "jobdevicehold.h"

#include <QCoreApplication>
#include <QDoubleValidator>
#include <QGridLayout>
#include <QIntValidator>
#include <QLabel>
#include <QListWidgetItem>
#include <QMessageBox>
#include <QThread>

#include <algorithm>

#include <chrono>
#include <thread>

#include "engineshared.h"
#include "idevhelm.h"
#include "outputnames.h"
#include "qdevacqpreviewmgr.h"
#include "qmpxframe.h"
#include "qmyfiledialog.h"
#include "qtutils.h"
#include "settingsfile.h"
#include "ui_viewtriggermeas.h"
#include "zv/IDevMpx.h"
#include "zv/ISettings.h"
#include "zv/IZarvo.h"
#include "zv/IZvPlugin.h"
#include "zv/containers.h"
#include "zv/zvcapi.h"

namespace PluginAssaykit {

namespace {

constexpr const char* kSection = "Settings";
// Hardware types whose readout takes an external start trigger.
constexpr uint32_t kHwTriggerTypes[] = {4, 5, 8, 14, 15, 16, 17, 18};
// Acquisition type indexes of the device-control panel.
constexpr int kAcqTypeFrames = 0;
constexpr int kAcqTypePixels = 3;
// Upper bound of the destructor's wait for the trigger loop. The loop sleeps 10 ms per pass and
// looks at the abort flag around that, so the wait is normally far shorter unless a device call
// takes long.
constexpr int kShutdownWaitMs = 10000;

} // namespace

ViewTriggerMeas::ViewTriggerMeas(QWidget* parent, zv::IZarvo* zarvo, Runbook*, zv::IDev*)
    : QMainWindow(parent), ui(new Ui_ViewTriggerMeas), mZarvo(zarvo)
{
    ui->setupUi(this);
    // A double click on Start (or on Stop, or Abort) acts once; Enter on a focused one clicks it.
    for (QPushButton* button : findChildren<QPushButton*>())
        if (button->objectName().startsWith(QStringLiteral("btStart")) ||
            button->objectName().startsWith(QStringLiteral("btAbort")))
            StartButtonHold::install(button);
    // The signal is emitted on the loop's worker thread, so this automatic connection queues the
    // slot to the GUI thread, where it may touch the widgets.
    connect(this, &ViewTriggerMeas::sigSwMeasFinish, this, &ViewTriggerMeas::onSwMeasFinish);
    if (mZarvo)
        settings = mZarvo->createPluginSettings("assaykit_trgmeas", nullptr, ZV_STGTYPE_INI);
    statusLabel = new QLabel(QString(), this);
    statusLabel->setStyleSheet("color: white;");
    ui->statusBar->addWidget(statusLabel);

    for (QLineEdit* edit : {ui->edTime, ui->edTimeSw}) {
        auto* validator = new QDoubleValidator(0.00001, 100000, 4, edit);
        // With the C locale the fields take a decimal point, as in 0.5, even on a system whose own
        // locale writes a comma.
        validator->setLocale(QLocale::c());
        edit->setValidator(validator);
    }
    for (QLineEdit* edit : {ui->edCount, ui->edCountSw})
        edit->setValidator(new QIntValidator(1, 100000, edit));

    // Both tabs are filled before anything below: the mode boxes and the TDI switch are set from
    // the device maps that this builds.
    prepareMpxFrames(false);
    prepareMpxFrames(true);
    ui->cmbTpx3ModeSw->setEnabled(isAllTimepix3(swDevices.values()));
    ui->cmbTpx3Mode->setEnabled(isAllTimepix3(hwDevices.values()));
    ui->chbTDI->setVisible(isAllMedipix3(hwDevices.values()));
    setupGui();

    // The interface comes from another module: it is known by its object id.
    if (zv::IPlugin* plugin = mZarvo ? mZarvo->plugin("devhelm") : nullptr)
        if (zv::IObject* object = plugin->privateInterface(); object && object->getObjectID() == IDevhelm::OBJECT_ID)
            devhelm = static_cast<IDevhelm*>(object);
    loadFromSettings();
}

// The order matters. The loop has to end first because it uses the view; the settings are read
// from the edit fields, so they are saved before ui is deleted; the previews go while their frames
// still exist, as those are child widgets that the base class destroys last.
ViewTriggerMeas::~ViewTriggerMeas()
{
    abortSw = true;
    // The loop reads the view until its last report: it ends at its next look at the flag.
    waitForSwLoop(kShutdownWaitMs);
    saveToSettings();
    if (settings)
        settings->destroy();
    qDeleteAll(hwPreviews);
    qDeleteAll(swPreviews);
    delete ui;
}

// Returns when the loop has ended or waitMs has passed, whichever is first, and does not tell
// which. It does not ask the loop to stop: the caller sets abortSw before. The caller must not
// hold mGoneLock either, since the loop takes that lock just before its last report.
void ViewTriggerMeas::waitForSwLoop(int waitMs)
{
    // The loop asks the device window about its devices through blocking calls into the GUI
    // thread: waiting there, this answers them meanwhile, or the loop could not get to its
    // next look at the abort flag and would go on with the view gone once the wait gave up.
    const bool guiThread = QThread::currentThread() == thread();
    // The bound is kept on the clock, not by counting short sleeps that a loaded machine
    // stretches.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    while (mSwWorkers.running() > 0 && std::chrono::steady_clock::now() < end) {
        // This delivers the queued calls of all objects of this thread, so onSwMeasFinish() may
        // run from inside the wait.
        if (guiThread)
            QCoreApplication::sendPostedEvents(nullptr, QEvent::MetaCall);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

// A null device is refused, so a failed cast can be passed in directly. For software triggering
// the mode bit is enough. For hardware the device must have the mode bit, answer deviceInfo() and
// be of a listed type: with the bit set, type 5 is accepted and type 6 is not.
bool ViewTriggerMeas::isSupportedDev(zv::IDevMpx* device, bool software)
{
    if (!device)
        return false;
    const uint32_t modes = device->supportedAcqModes();
    if (software)
        return modes & ZV_ACQMODE_TRG_SWSTART;
    if (!(modes & ZV_ACQMODE_TRG_HWSTART))
        return false;
    zv::_DevInfo info{};
    if (device->deviceInfo(&info) != 0)
        return false;
    for (uint32_t type : kHwTriggerTypes)
        if (info.type == type)
            return true;
    return false;
}

// True for an empty list too, so the mode box stays enabled while no device is ticked.
bool ViewTriggerMeas::isAllTimepix3(const QList<zv::IDevMpx*>& devices)
{
    for (zv::IDevMpx* device : devices)
        if (device->deviceType() != ZV_DEVTYPE_TPX3)
            return false;
    return true;
}

// An empty list counts as all Medipix3 here as well, which leaves the TDI switch visible on a tab
// without devices.
bool ViewTriggerMeas::isAllMedipix3(const QList<zv::IDevMpx*>& devices)
{
    for (zv::IDevMpx* device : devices)
        if (device->deviceType() != ZV_DEVTYPE_MPX3)
            return false;
    return true;
}

// Makes the IDs usable as part of a file name: separators and control characters become
// underscores, so that they cannot add a folder to the path, and so does a leading dot. For
// example "../a" first becomes ".._a" and then "_._a".
QString ViewTriggerMeas::safeChipIds(QString ids)
{
    for (QChar& c : ids)
        if (c == '/' || c == '\\' || c.category() == QChar::Other_Control)
            c = '_';
    if (ids.startsWith('.'))
        ids[0] = '_';
    return ids;
}

// Puts the device's chip IDs in place of each %DEV% in the pattern, so that devices started
// together write to files of their own. A pattern without %DEV% comes back unchanged, and a null
// device gives an empty replacement.
QString ViewTriggerMeas::deviceFileName(const QString& pattern, zv::IDevMpx* device)
{
    QString ids;
    if (device) {
        zv::String text;
        device->chipIDSummaryStr(&text);
        ids = QString::fromUtf8(text.get() ? text.get() : "");
    }
    QString name = pattern;
    return name.replace("%DEV%", safeChipIds(ids), Qt::CaseSensitive);
}

QString ViewTriggerMeas::statusText() const { return statusLabel->text(); }

// Takes mGoneLock itself. The mutex is not recursive, so calling this with the lock already held
// would deadlock.
bool ViewTriggerMeas::isGone(zv::IDevMpx* device)
{
    std::lock_guard<std::mutex> hold(mGoneLock);
    return mGoneDevs.contains(device);
}

// Called while the device still answers. It marks the device as gone, ends a software loop that
// uses it, notes a lost hardware run for the status and detaches the previews. The tab's widgets
// stay until refreshTab() next runs.
void ViewTriggerMeas::forgetDevice(zv::IDev* device)
{
    auto* mpx = dynamic_cast<zv::IDevMpx*>(device);
    bool triggered = false;
    bool hwStarted = false;
    {
        // The lock ends with this block, before the wait below. The loop needs it to clear
        // mLoopDevs, and onSwMeasFinish(), which the wait may deliver, needs it as well; holding
        // it on would block both.
        std::lock_guard<std::mutex> hold(mGoneLock);
        mGoneDevs.append(device);
        triggered = mLoopDevs.contains(mpx);
        // Taking the device off the list here means that a second call for the same device does
        // not report the run again.
        hwStarted = mpx && mHwRunDevs.removeAll(mpx) > 0;
        // The run's end says why it ended (the device still answers its name here).
        if (triggered && mSwWorkers.running() > 0 && mRunLostDevice.isEmpty())
            mRunLostDevice = QString::fromStdString(device->fullName());
    }
    if (triggered && mSwWorkers.running() > 0) {
        // A loop that does not end within the short wait ends on its own, under its holds.
        abortSw = true;
        waitForSwLoop(zvwin::kRemovalStopMs);
    }
    // A hardware-triggered run has no loop of its own to end with the news: the status says
    // it here, while the device still answers whether it measures and its name.
    if (hwStarted && devhelm && devhelm->isRunning(mpx)) {
        const QString name = QString::fromStdString(device->fullName());
        // Queued, because the removal may be announced on another thread and the label belongs to
        // the GUI thread. The name is copied into the call since the device may be gone when it
        // runs.
        QMetaObject::invokeMethod(
            this, [this, name] { statusLabel->setText(tr("The run ended: device %1 was removed.").arg(name)); },
            Qt::QueuedConnection);
    }
    // Held during the detaching so that refreshTab() cannot delete a preview meanwhile: it takes
    // the pair off mPreviewDevs under this lock before it deletes the preview.
    std::lock_guard<std::mutex> hold(mGoneLock);
    for (const auto& [previewed, preview] : mPreviewDevs)
        if (previewed == mpx)
            preview->detachDevice();
}

void ViewTriggerMeas::prepareMpxFrames(bool software)
{
    QGroupBox* group = software ? ui->mpxFramesSw : ui->mpxFrames;
    if (!group->layout())
        group->setLayout(new QGridLayout);
    refreshTab(software);
}

// Brings one tab in line with the core's device list and can be called repeatedly. Devices that
// stay keep their entry, and with it their tick and preview; only the differences are removed or
// created, and then everything is put in the core's order. It works on widgets, so it belongs on
// the GUI thread.
void ViewTriggerMeas::refreshTab(bool software)
{
    QGroupBox* group = software ? ui->mpxFramesSw : ui->mpxFrames;
    QListWidget* list = software ? ui->lwDevicesSw : ui->lwDevices;
    auto& frames = software ? swFrames : hwFrames;
    auto& names = software ? swDevices : hwDevices;
    auto& previews = software ? swPreviews : hwPreviews;
    auto& entries = software ? mSwEntries : mHwEntries;
    auto* grid = static_cast<QGridLayout*>(group->layout());

    // The devices of the tab: those of the core that take its trigger, in the core's order,
    // without those announced as removed.
    QList<zv::IDevMpx*> wanted;
    zv::PtrList<zv::IDev*> all;
    if (mZarvo)
        mZarvo->deviceList(&all);
    for (zv::IDev* dev : all.vect()) {
        auto* device = dynamic_cast<zv::IDevMpx*>(dev);
        if (isSupportedDev(device, software) && !isGone(device) && !wanted.contains(device))
            wanted.append(device);
    }

    // Devices that went leave their item, label, frame and preview (the removal has already
    // detached the preview from the device).
    for (int i = int(entries.size()) - 1; i >= 0; --i) {
        // A copy, since removeAt() destroys the list's own entry while its pointers are still
        // needed below. The loop runs backwards so that a removal does not shift the entries still
        // to be visited.
        TabEntry entry = entries[i];
        if (wanted.contains(entry.device))
            continue;
        entries.removeAt(i);
        // Deleting a list item also takes it out of its list widget.
        delete entry.item;
        frames.remove(entry.device);
        // Another device with the same full name may have taken over this key; its mapping must
        // then stay.
        if (names.value(entry.name) == entry.device)
            names.remove(entry.name);
        previews.removeAll(entry.preview);
        {
            std::lock_guard<std::mutex> hold(mGoneLock);
            mPreviewDevs.removeAll(qMakePair(entry.device, entry.preview));
        }
        entry.preview->detachDevice();
        // The preview was initialised with the frame, so it is deleted before the frame.
        delete entry.preview;
        delete entry.label;
        delete entry.frame;
    }

    // New devices come ticked, with a preview that runs while the tab is shown.
    for (zv::IDevMpx* device : wanted) {
        // A device that already has an entry is skipped, so a tick the user took away is not set
        // again by a refresh.
        if (std::any_of(entries.begin(), entries.end(), [device](const TabEntry& e) { return e.device == device; }))
            continue;
        TabEntry entry;
        entry.device = device;
        entry.name = QString::fromStdString(device->fullName());
        entry.label = new QLabel(entry.name, group);
        entry.label->setAlignment(Qt::AlignHCenter);
        entry.frame = new QMpxFrame(group);
        entry.frame->xAxis.hide();
        entry.frame->yAxis.hide();
        entry.frame->colorBar.hide();
        entry.item = new QListWidgetItem(entry.name);
        entry.item->setFlags(entry.item->flags() | Qt::ItemIsUserCheckable);
        entry.item->setCheckState(Qt::Checked);
        frames.insert(device, entry.frame);
        names.insert(entry.name, device);
        entry.preview = new QDevAcqPreviewMgr;
        entry.preview->minUpdateInterval = 0.2;
        entry.preview->initialize(entry.frame, nullptr, device, device->deviceType() == ZV_DEVTYPE_TPX3);
        // Paused as the tab's others are (a hidden window pauses them all, a shown one resumes
        // the visible tab's).
        entry.preview->previewDisabled =
            previews.isEmpty() ? mShownOnce && !isVisible() : bool(previews.front()->previewDisabled);
        previews.append(entry.preview);
        {
            std::lock_guard<std::mutex> hold(mGoneLock);
            mPreviewDevs.append({device, entry.preview});
        }
        entries.append(entry);
    }

    // The list, the labels and the frames in the tab's order, one column per device.
    std::sort(entries.begin(), entries.end(), [&wanted](const TabEntry& a, const TabEntry& b) {
        return wanted.indexOf(a.device) < wanted.indexOf(b.device);
    });
    // An empty tab says why its list is empty.
    QLabel*& none = software ? mSwNone : mHwNone;
    if (!none) {
        none = new QLabel(software ? tr("None of the connected devices takes a software start trigger.")
                                   : tr("None of the connected devices takes a hardware start trigger."),
                          group);
        none->setAlignment(Qt::AlignCenter);
        none->setWordWrap(true);
        none->setObjectName(software ? "lNoDeviceSw" : "lNoDevice");
        grid->addWidget(none, 0, 0, 2, 1);
    }
    none->setVisible(entries.isEmpty());
    // The notice shares column 0 with the first device. It leaves the grid at each refresh and
    // returns only when the tab is empty.
    grid->removeWidget(none);
    if (entries.isEmpty())
        grid->addWidget(none, 0, 0, 2, 1);
    for (int k = 0; k < entries.size(); ++k) {
        const TabEntry& entry = entries[k];
        // A new item is in no row yet (-1) and is just inserted. An old one is taken out first;
        // takeItem() does not delete it, so its tick survives the move.
        if (list->row(entry.item) >= 0)
            list->takeItem(list->row(entry.item));
        list->insertItem(k, entry.item);
        grid->removeWidget(entry.label);
        grid->removeWidget(entry.frame);
        grid->addWidget(entry.label, 0, k);
        grid->addWidget(entry.frame, 1, k);
    }
}

void ViewTriggerMeas::refreshDevices()
{
    // The mode boxes follow the ticked devices, as after a click; the TDI switch is for
    // Medipix3 devices only.
    for (bool software : {false, true}) {
        const int before = (software ? mSwEntries : mHwEntries).size();
        refreshTab(software);
        if ((software ? mSwEntries : mHwEntries).size() != before)
            updateTpx3Box(software);
    }
    ui->chbTDI->setVisible(isAllMedipix3(hwDevices.values()));
    // isHidden() tells whether the switch itself was hidden. isVisible() would also be false while
    // the window or the tab is not on screen, and the tick would be lost then.
    if (ui->chbTDI->isHidden())
        ui->chbTDI->setChecked(false);
}

// Only the gone mark is lifted here; the tabs show the device after the next refreshDevices().
void ViewTriggerMeas::deviceAdded(zv::IDev* device)
{
    // A new device at the address of one removed before is a device of its own.
    std::lock_guard<std::mutex> hold(mGoneLock);
    mGoneDevs.removeAll(device);
}

void ViewTriggerMeas::setupGui()
{
    for (QListWidget* list : {ui->lwDevices, ui->lwDevicesSw})
        for (int i = 0; i < list->count(); ++i) {
            list->item(i)->setFlags(list->item(i)->flags() | Qt::ItemIsUserCheckable);
            list->item(i)->setCheckState(Qt::Checked);
        }
}

// Rebuilds the active lists of both tabs from the ticks, whichever tab asked. Items are matched to
// devices by their text, the full name, and devices already announced as removed are left out even
// if their item is still shown.
void ViewTriggerMeas::prepareActiveDevs()
{
    activeHwDevs.clear();
    activeSwDevs.clear();
    for (int i = 0; i < ui->lwDevices->count(); ++i)
        if (ui->lwDevices->item(i)->checkState() == Qt::Checked)
            if (zv::IDevMpx* device = hwDevices.value(ui->lwDevices->item(i)->text()); device && !isGone(device))
                activeHwDevs.append(device);
    for (int i = 0; i < ui->lwDevicesSw->count(); ++i)
        if (ui->lwDevicesSw->item(i)->checkState() == Qt::Checked)
            if (zv::IDevMpx* device = swDevices.value(ui->lwDevicesSw->item(i)->text()); device && !isGone(device))
                activeSwDevs.append(device);
}

// Index 0 is the frame choice, the one that suits any mix of devices. Going back to it when the
// box is disabled keeps a Pixels choice from staying behind for a mixed selection.
void ViewTriggerMeas::updateTpx3Box(bool software)
{
    prepareActiveDevs();
    QComboBox* box = software ? ui->cmbTpx3ModeSw : ui->cmbTpx3Mode;
    box->setEnabled(isAllTimepix3(software ? activeSwDevs : activeHwDevs));
    if (!box->isEnabled())
        box->setCurrentIndex(0);
}

void ViewTriggerMeas::on_lwDevices_itemClicked(QListWidgetItem*) { updateTpx3Box(false); }

void ViewTriggerMeas::on_lwDevicesSw_itemClicked(QListWidgetItem*) { updateTpx3Box(true); }

// Both results are written even if the text cannot be read, so callers use them only after a true
// return. The user has been told of the error by then.
bool ViewTriggerMeas::readCountAndTime(const QString& countText, const QString& timeText, int* count, double* time)
{
    bool countOk = false, timeOk = false;
    *count = countText.toInt(&countOk);
    *time = decimalValue(timeText, &timeOk);
    if (countOk && timeOk)
        return true;
    QMessageBox::warning(this, tr("Error"), tr("Invalid value in field count or time."));
    return false;
}

// With count 50 and time 0.1, a Timepix3 device in the Pixels choice gets one acquisition of 0.1 s
// repeated 50 times; otherwise the device takes 50 frames of 0.1 s. The frame branch also switches
// off a repeat left by an earlier Pixels run.
void ViewTriggerMeas::setTypeAndParams(zv::IDevMpx* device, int choice, int count, double time)
{
    // Pixels: the count becomes the number of repeated one-shot data-driven acquisitions.
    if (choice == 1 && device->deviceType() == ZV_DEVTYPE_TPX3) {
        devhelm->setAcqType(device, kAcqTypePixels);
        devhelm->setAcqParams(device, 1, time);
        devhelm->setRepeat(device, count, true);
    } else {
        devhelm->setAcqType(device, kAcqTypeFrames);
        devhelm->setAcqParams(device, count, time);
        devhelm->setRepeat(device, 0, false);
    }
}

void ViewTriggerMeas::on_btStart_clicked()
{
    if (!devhelm)
        return;
    int count = 0;
    double time = 0;
    if (!readCountAndTime(ui->edCount->text(), ui->edTime->text(), &count, &time))
        return;
    prepareActiveDevs();
    const QString pattern = ui->edFileOutput->text();
    const int choice = ui->cmbTpx3Mode->currentIndex();
    // Whatever the devices are doing is stopped before their setup changes. They are then all
    // configured before the first one starts, so the starts follow closely on each other.
    for (zv::IDevMpx* device : activeHwDevs)
        devhelm->stop(device);
    int mode = ZV_ACQMODE_TRG_HWSTART;
    if (isAllMedipix3(activeHwDevs) && ui->chbTDI->isChecked())
        mode |= ZV_ACQMODE_TDI;
    for (zv::IDevMpx* device : activeHwDevs) {
        devhelm->setOutputFile(device, deviceFileName(pattern, device).toUtf8().constData(),
                               ui->chbFileOutput->isChecked());
        devhelm->setAcqParams(device, count, time);
        devhelm->setAcqMode(device, mode);
        // Comes after the general parameters because in the Pixels choice it replaces the count
        // set above by 1.
        setTypeAndParams(device, choice, count, time);
    }
    {
        // Recorded before the starts, so that forgetDevice() already knows a device that goes
        // right after its start.
        std::lock_guard<std::mutex> hold(mGoneLock);
        mHwRunDevs = activeHwDevs;
    }
    for (zv::IDevMpx* device : activeHwDevs)
        devhelm->start(device);
}

void ViewTriggerMeas::on_btAbort_clicked()
{
    if (!devhelm)
        return;
    prepareActiveDevs();
    {
        // Cleared before the stops: a removal after an abort is then not reported as the end of a
        // run.
        std::lock_guard<std::mutex> hold(mGoneLock);
        mHwRunDevs.clear();
    }
    for (zv::IDevMpx* device : activeHwDevs) {
        devhelm->stop(device);
        devhelm->setAcqMode(device, 0);
        devhelm->setOutputFile(device, "", false);
    }
}

void ViewTriggerMeas::on_btStartSw_clicked()
{
    // The button alone does not keep a second loop out: Abort enables it again while the old loop
    // may still be finishing, so the worker count decides.
    if (!devhelm || mSwWorkers.running() > 0)
        return;
    int count = 0;
    double time = 0;
    if (!readCountAndTime(ui->edCountSw->text(), ui->edTimeSw->text(), &count, &time))
        return;
    ui->btStartSw->setEnabled(false);
    // Reset only after the check that no loop runs; otherwise it would take back an abort the old
    // loop has not seen yet.
    abortSw = false;
    prepareActiveDevs();
    const int choice = ui->cmbTpx3ModeSw->currentIndex();
    const QString pattern = ui->edFileOutputSw->text();
    for (zv::IDevMpx* device : activeSwDevs) {
        devhelm->setOutputFile(device, deviceFileName(pattern, device).toUtf8().constData(),
                               ui->chbFileOutputSw->isChecked());
        devhelm->setAcqMode(device, ZV_ACQMODE_TRG_SWSTART);
        setTypeAndParams(device, choice, count, time);
    }
    for (zv::IDevMpx* device : activeSwDevs)
        devhelm->start(device);
    statusLabel->setText(tr("Running..."));
    // The loop keeps its own list: the active lists are rebuilt by clicks meanwhile.
    const QList<zv::IDevMpx*> devices = activeSwDevs;
    // The loop holds its devices: a removal while it runs only asks it to stop.
    auto holds = std::make_shared<std::vector<std::unique_ptr<zvwin::JobDeviceHold>>>();
    for (zv::IDevMpx* device : devices) {
        holds->push_back(std::make_unique<zvwin::JobDeviceHold>());
        // If one device cannot be held, the run is given up as a whole. The devices were started
        // above, so those not gone are stopped again, and the holds already taken are released
        // when the local pointer goes.
        if (!holds->back()->take(mZarvo, device)) {
            for (zv::IDevMpx* started : devices)
                if (!isGone(started))
                    devhelm->stop(started);
            statusLabel->setText(tr("Cannot start the trigger loop: a device was removed"));
            ui->btStartSw->setEnabled(true);
            return;
        }
    }
    {
        std::lock_guard<std::mutex> hold(mGoneLock);
        mLoopDevs = devices;
        // Forgets a device lost in an earlier run, which the end of this one would otherwise name.
        mRunLostDevice.clear();
    }
    if (mSwWorkers.start([this, devices, count, time, holds] {
            swLoop(devices, count, time);
            // Emptied explicitly when the loop is done: other copies of the shared pointer could
            // otherwise keep the devices held for longer.
            holds->clear();
        }) != 0) {
        for (zv::IDevMpx* device : devices)
            devhelm->stop(device);
        statusLabel->setText(tr("Cannot start the trigger loop: no thread"));
        ui->btStartSw->setEnabled(true);
    }
}

// Runs on the worker thread. A trigger is sent when all devices are ready, and n counts those
// still to send: with count 3 the loop ends after three such rounds. The sum gathers the devices'
// results over many passes, so one failure may be added repeatedly; it only tells whether
// something failed, not how often.
void ViewTriggerMeas::swLoop(QList<zv::IDevMpx*> devices, int count, double time)
{
    int n = count;
    int sum = 0;
    bool cleanedUp = false;
    // Starting from now gives the devices a second to get running before a stopped one is taken as
    // the end of the run.
    double lastTrigger = zvproc::nowSeconds();
    while (!abortSw && n != 0) {
        bool triggered = true;
        for (zv::IDevMpx* device : devices)
            if (!device->isReadyForSoftwareTrigger(0)) {
                triggered = false;
                break;
            }
        if (abortSw)
            break;
        if (triggered) {
            for (zv::IDevMpx* device : devices)
                device->doSoftwareTrigger(0);
            --n;
            lastTrigger = zvproc::nowSeconds();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // An abort asked meanwhile ends the devices' runs as aborted: what they answer from
        // then on is the abort's doing, not a failure of the run.
        if (abortSw)
            break;
        for (zv::IDevMpx* device : devices) {
            sum += devhelm->lastAcqResult(device);
            if (devhelm->isRunning(device))
                continue;
            // A device may be briefly idle around a trigger, so one that is not running ends the
            // run only when the last trigger is over a second old: at 0.3 s the loop goes on, at
            // 1.2 s it cleans up. The others are stopped only if a failure was seen.
            if (zvproc::nowSeconds() - lastTrigger > 1.0) {
                for (zv::IDevMpx* other : devices) {
                    if (sum != 0)
                        devhelm->stop(other);
                    devhelm->setAcqMode(other, 0);
                    devhelm->setOutputFile(other, "", false);
                    devhelm->setRepeat(other, 0, false);
                }
                cleanedUp = true;
                // Ends the outer loop, as the break below leaves only the device loop.
                n = 0;
            }
            break;
        }
    }
    // The run is reported once its devices have finished their last acquisitions, so that
    // their results count and the status does not end while they still measure.
    if (!cleanedUp) {
        // Bounds the wait by the whole planned measuring time plus 5 s: 10 acquisitions of 0.5 s
        // give 10 s. A device that keeps reporting itself as running therefore cannot hold the
        // loop forever.
        const double deadline = zvproc::nowSeconds() + double(count) * time + 5.0;
        auto running = [&] {
            for (zv::IDevMpx* device : devices)
                if (devhelm->isRunning(device))
                    return true;
            return false;
        };
        while (!abortSw && running() && zvproc::nowSeconds() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (!abortSw)
            for (zv::IDevMpx* device : devices)
                sum += devhelm->lastAcqResult(device);
    }
    {
        // The loop no longer uses the devices from here, so a removal after this is not taken for
        // a lost run.
        std::lock_guard<std::mutex> hold(mGoneLock);
        mLoopDevs.clear();
    }
    emit sigSwMeasFinish(sum);
}

void ViewTriggerMeas::onSwMeasFinish(int result)
{
    ui->btStartSw->setEnabled(true);
    QString lost;
    {
        std::lock_guard<std::mutex> hold(mGoneLock);
        // The swap reads and clears the name in one step under the lock. A lost device takes
        // precedence over the result, since the failure is then most likely its consequence.
        lost.swap(mRunLostDevice);
    }
    if (!lost.isEmpty())
        statusLabel->setText(tr("The run ended: device %1 was removed.").arg(lost));
    else
        statusLabel->setText(result != 0 ? tr("Acquisition failed.") : QString());
    if (devhelm)
        for (zv::IDevMpx* device : activeSwDevs)
            if (!isGone(device))
                devhelm->setAcqMode(device, 0);
}

void ViewTriggerMeas::on_btAbortSw_clicked()
{
    if (!devhelm)
        return;
    // Set before the stops, so that the loop does not count the results of the stopped devices as
    // failures. There is no wait here; the loop ends by itself and still sends its finish signal.
    abortSw = true;
    for (zv::IDevMpx* device : activeSwDevs) {
        if (isGone(device))
            continue;
        devhelm->stop(device);
        devhelm->setAcqMode(device, 0);
        devhelm->setOutputFile(device, "", false);
        devhelm->setRepeat(device, 0, false);
    }
    ui->btStartSw->setEnabled(true);
}

void ViewTriggerMeas::chooseOutputFile(QLineEdit* field)
{
    const QString name = QMyFileDialog::getSaveFileName(this, tr("Save data"), QLastDir("assaykit/trgmeas"), QString());
    // A cancelled dialog gives an empty name and leaves the field as it is. Otherwise the name
    // gets the %DEV% part that deviceFileName() fills in for each device at the start.
    if (!name.isEmpty())
        field->setText(QString::fromStdString(zv::getFileNameWithSuffix(name.toUtf8().constData(), "_%DEV%")));
}

void ViewTriggerMeas::on_btBrowse_clicked() { chooseOutputFile(ui->edFileOutput); }

void ViewTriggerMeas::on_btBrowse_2_clicked() { chooseOutputFile(ui->edFileOutputSw); }

// The current content of each field is passed as the default, so a key missing from the settings
// leaves the form's own value in place.
void ViewTriggerMeas::loadFromSettings()
{
    if (!settings)
        return;
    settings->load();
    auto number = [this](const char* key, QLineEdit* field) {
        // Written with up to six significant digits: 0.5 stays 0.5, while 12345.678 appears as
        // 12345.7.
        field->setText(QString::number(settings->getDouble(kSection, key, decimalValue(field->text())), 'g', 6));
    };
    auto integer = [this](const char* key, QLineEdit* field) {
        field->setText(QString::number(settings->getInt(kSection, key, field->text().toInt())));
    };
    auto text = [this](const char* key, QLineEdit* field) {
        zv::String value;
        settings->getStringStr(kSection, key, field->text().toUtf8().constData(), &value);
        field->setText(QString::fromUtf8(value.get() ? value.get() : ""));
    };
    number("TimeHw", ui->edTime);
    number("TimeSw", ui->edTimeSw);
    integer("CountHw", ui->edCount);
    integer("CountSw", ui->edCountSw);
    text("FileHw", ui->edFileOutput);
    text("FileSw", ui->edFileOutputSw);
    ui->chbFileOutput->setChecked(settings->getBool(kSection, "FileOutputHw", ui->chbFileOutput->isChecked()));
    ui->chbFileOutputSw->setChecked(settings->getBool(kSection, "FileOutputSw", ui->chbFileOutputSw->isChecked()));
}

void ViewTriggerMeas::saveToSettings()
{
    if (!settings)
        return;
    settings->setDouble(kSection, "TimeHw", decimalValue(ui->edTime->text()));
    settings->setDouble(kSection, "TimeSw", decimalValue(ui->edTimeSw->text()));
    settings->setInt(kSection, "CountHw", ui->edCount->text().toInt());
    settings->setInt(kSection, "CountSw", ui->edCountSw->text().toInt());
    settings->setString(kSection, "FileHw", ui->edFileOutput->text().toUtf8().constData());
    settings->setString(kSection, "FileSw", ui->edFileOutputSw->text().toUtf8().constData());
    settings->setBool(kSection, "FileOutputHw", ui->chbFileOutput->isChecked());
    settings->setBool(kSection, "FileOutputSw", ui->chbFileOutputSw->isChecked());
    saveSettingsFile(settings);
}

void ViewTriggerMeas::showEvent(QShowEvent* event)
{
    QMainWindow::showEvent(event);
    mShownOnce = true;
    // Only the tab on view resumes its previews; those of the other tab stay as they were.
    if (ui->tabHw->isVisible())
        for (QDevAcqPreviewMgr* preview : hwPreviews)
            preview->previewDisabled = false;
    if (ui->tabSw->isVisible())
        for (QDevAcqPreviewMgr* preview : swPreviews)
            preview->previewDisabled = false;
}

void ViewTriggerMeas::hideEvent(QHideEvent* event)
{
    // Both tabs are paused, whichever was on view, so that no preview goes on updating a window
    // nobody sees.
    for (QDevAcqPreviewMgr* preview : hwPreviews + swPreviews)
        preview->previewDisabled = true;
    QMainWindow::hideEvent(event);
}

} // namespace PluginAssaykit
