#include "mainwindow.h"

#include <chrono>
#include <QThread>
#include <QToolButton>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <functional>
#include <vector>

#include "measmodule.h"
#include "pendingviews.h"
#include "viewmaterialdecom.h"
#include "runbook.h"
#include "ui_mainwindow.h"
#include "viewhuescan.h"
#include "viewtdi.h"
#include "viewthlscan.h"
#include "viewtpx3meas.h"
#include "viewtriggermeas.h"
#include "windowend.h"
#include "windowretire.h"
#include "zv/IDev.h"
#include "zv/IZarvo.h"
#include "zv/containers.h"

namespace PluginAssaykit {

namespace {

const char* const MODULE_NAME = "assaykit";
// The spectral-imaging plug-in, whose window has the menu text "Spectra Imaging" as well, and
// the text of this plug-in's spectral-imaging view beside it.
const char* const kSpectraImagingPlugin = "huescan";
const char* const kSpectraImagingMenuTaken = "Spectra Imaging (Measurement)";

// The modules that exist, for the menu callbacks: an entry of the core menu outlives the
// window, and an entry of a device menu may be chosen while its module is being deleted.
std::mutex gLiveLock;
std::set<IMeasModule*> gLive;

std::vector<zv::IDev*> coreDevices(zv::IZarvo* zarvo)
{
    std::vector<zv::IDev*> all;
    if (!zarvo)
        return all;
    zv::PtrList<zv::IDev*> list;
    zarvo->deviceList(&list);
    for (uint32_t i = 0; i < list.size(); ++i)
        all.push_back(list.get(i));
    return all;
}

} // namespace

MainWindow::MainWindow(QWidget* parent, zv::IZarvo* zarvo)
    : QMainWindow(parent), ui(new Ui_MainWindow), mZarvo(zarvo), mRunbook(new Runbook)
{
    ui->setupUi(this);
    setWindowFlags(windowFlags() & ~Qt::WindowContextHelpButtonHint);
    for (QToolButton* bt : {ui->btRadiography, ui->btSpectraImaging, ui->btThresholdScan, ui->btMaterialDecom,
                            ui->btTriggerMeas, ui->btTdi, ui->btTpx3Meas})
        bt->hide();
    connect(this, &MainWindow::sigRebuild, this, &MainWindow::onRebuild, Qt::QueuedConnection);
    connect(ui->cmbDevice, &QComboBox::currentTextChanged, ui->cmbDevice, &QComboBox::setToolTip);
}

MainWindow::~MainWindow()
{
    // A removal still detaching a module on its thread ends first (its waits are short); no
    // events run meanwhile.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kDetachWaitMs);
    while (std::chrono::steady_clock::now() < end) {
        std::lock_guard<std::mutex> hold(mModulesLock);
        if (std::none_of(mModules.begin(), mModules.end(), [](IMeasModule* m) { return m->isDetaching(); }))
            break;
        QThread::msleep(5);
    }
    QList<IMeasModule*> modules;
    {
        std::lock_guard<std::mutex> hold(mModulesLock);
        modules.swap(mModules);
    }
    {
        std::lock_guard<std::mutex> hold(gLiveLock);
        for (IMeasModule* module : modules)
            gLive.erase(module);
    }
    // A view whose job still runs is not deleted here (its destructor would wait for the job
    // on the GUI thread): its work on the device is ended on a thread of its own, as a removal
    // would (the device may take seconds to answer the abort), and the view stays, hidden,
    // until that and the job have ended.
    for (IMeasModule* module : modules) {
        std::function<bool()> busy = module->viewJobsQuery();
        std::function<void()> detach = busy() ? module->viewDetachCall() : std::function<void()>();
        zv::IDev* device = module->dev();
        QMainWindow* view = module->release();
        if (detach) {
            auto stopping = std::make_shared<std::atomic<bool>>(true);
            zv::IZarvo* core = mZarvo;
            std::thread([core, device, detach, stopping] {
                // Under a hold of its own: the job's hold ends with the job, and the exit frees
                // the devices right after the plug-ins' close. Refused, the device's removal
                // (the exit's close of the devices) has begun and aborted the job already: the
                // device is not called then.
                void* hold = nullptr;
                if (!core || !device || core->holdDevice(device, &hold) == 0) {
                    detach();
                    if (core)
                        core->releaseDeviceHold(hold);
                }
                *stopping = false;
            }).detach();
            busy = [busy, stopping] { return *stopping || busy(); };
        }
        letViewGo(view, busy);
    }
    // Views of removed devices whose deferred deletion has not come yet.
    for (const Retiring& retiring : mRetiring)
        letViewGo(retiring.view.data(), retiring.busy);
    delete ui;
    delete mRunbook;
}

void MainWindow::letViewGo(QMainWindow* view, const std::function<bool()>& busy)
{
    if (!view)
        return;
    // A view whose dialog's loop still runs goes once it has returned, as one whose job runs
    // goes once the job has ended.
    if ((busy && busy()) || zvwin::insideModalLoop())
        retireWindow(view, busy);
    else
        delete view;
}

void MainWindow::initialize()
{
    fillDevices();
    addMenusForMeasurements();
}

bool MainWindow::isRemoved(zv::IDev* device) const
{
    std::lock_guard<std::mutex> hold(mModulesLock);
    return mRemoved.count(device) != 0;
}

void MainWindow::fillDevices()
{
    ui->cmbDevice->clear();
    mListed.clear();
    const std::vector<zv::IDev*> devices = coreDevices(mZarvo);
    {
        // A device announced as removed that the core no longer lists is forgotten: a later
        // device may come at the same address.
        std::lock_guard<std::mutex> hold(mModulesLock);
        for (auto it = mRemoved.begin(); it != mRemoved.end();)
            it = std::find(devices.begin(), devices.end(), *it) == devices.end() ? mRemoved.erase(it) : std::next(it);
    }
    for (zv::IDev* device : devices) {
        if (isRemoved(device))
            continue;
        mListed.append(device);
        const QString name = QString::fromStdString(device->fullName());
        ui->cmbDevice->addItem(name);
        // A long name is elided in the box (its width does not follow the name); the whole
        // name is in the tool tip.
        ui->cmbDevice->setItemData(ui->cmbDevice->count() - 1, name, Qt::ToolTipRole);
    }
    ui->gbDevice->setVisible(mListed.size() != 1);
}

void MainWindow::addMenusForMeasurements()
{
    auto hasModules = [this](zv::IDev* device) {
        return std::any_of(mModules.begin(), mModules.end(),
                           [device](IMeasModule* m) { return m->dev() == device && !m->isGone(); });
    };
    for (zv::IDev* device : coreDevices(mZarvo)) {
        if (isRemoved(device) || hasModules(device))
            continue;
        switch (device->deviceType()) {
        case ZV_DEVTYPE_MPX2:
            addNewMeasModule(new MeasModule<ViewMaterialDecom>(mZarvo, mRunbook, device, "Material Decomposition",
                                                               MEAS_MATERIAL_DECOM),
                             ui->btMaterialDecom);
            addNewMeasModule(new MeasModule<ViewTdi>(mZarvo, mRunbook, device, "TDI", MEAS_TDI), ui->btTdi);
            addNewMeasModule(new MeasModule<ThlScan::ViewThlScan>(mZarvo, mRunbook, device, "Threshold Scan",
                                                                  MEAS_THRESHOLD_SCAN),
                             ui->btThresholdScan);
            break;
        case ZV_DEVTYPE_MPX3:
            addNewMeasModule(new MeasModule<ThlScan::ViewThlScan>(mZarvo, mRunbook, device, "Threshold Scan",
                                                                  MEAS_THRESHOLD_SCAN),
                             ui->btThresholdScan);
            break;
        case ZV_DEVTYPE_TPX3:
            addNewMeasModule(new MeasModule<ThlScan::ViewThlScan>(mZarvo, mRunbook, device, "Threshold Scan",
                                                                  MEAS_THRESHOLD_SCAN),
                             ui->btThresholdScan);
            addNewMeasModule(new MeasModule<ViewTpx3Meas>(mZarvo, mRunbook, device, "Timepix3 Fast Measurement",
                                                          MEAS_TPX3),
                             ui->btTpx3Meas);
            addNewMeasModule(new MeasModule<ViewHuescan>(mZarvo, mRunbook, device, "Spectra Imaging",
                                                         MEAS_SPECTRA_IMAGING),
                             ui->btSpectraImaging);
            break;
        case ZV_DEVTYPE_TPX2:
            addNewMeasModule(new MeasModule<ViewHuescan>(mZarvo, mRunbook, device, "Spectra Imaging",
                                                         MEAS_SPECTRA_IMAGING),
                             ui->btSpectraImaging);
            break;
        default:
            break;
        }
    }
    // One triggered measurement over all devices, also without devices.
    if (!hasModules(nullptr))
        addNewMeasModule(new MeasModule<ViewTriggerMeas>(mZarvo, mRunbook, nullptr, "Trigger Measurement", MEAS_TRIGGER),
                         ui->btTriggerMeas);
    updateButtons();
}

void MainWindow::addNewMeasModule(IMeasModule* module, QToolButton* button)
{
    if (!module)
        return;
    if (button)
        button->show();
    module->viewLock = &mModulesLock;
    {
        std::lock_guard<std::mutex> hold(mModulesLock);
        mModules.append(module);
    }
    {
        std::lock_guard<std::mutex> hold(gLiveLock);
        gLive.insert(module);
    }
    const std::string name = module->name();
    const auto user = reinterpret_cast<unsigned long long>(module);
    // A menu that already holds the entry refuses it; the module stays reachable by its button.
    // The spectral-imaging plug-in's window goes under the same text: while that plug-in is
    // loaded (the core loads every plug-in before it initializes any) this view takes a text
    // of its own.
    if (zv::IDev* device = module->dev()) {
        const bool shared = module->id() == MEAS_SPECTRA_IMAGING && mZarvo && mZarvo->plugin(kSpectraImagingPlugin);
        device->addMenuItem(MODULE_NAME, shared ? kSpectraImagingMenuTaken : name.c_str(), "", 0, 0,
                            &MainWindow::onMenuItemWrapper, user, nullptr);
    } else if (mZarvo)
        mZarvo->addMenuItem(MODULE_NAME, name.c_str(), "", 0, 0, &MainWindow::onMenuItemWrapper, user, nullptr);
}

void MainWindow::updateButtons()
{
    for (int id = MEAS_RADIOGRAPHY; id <= MEAS_TPX3; ++id) {
        QToolButton* bt = buttonOf(id);
        const bool any = std::any_of(mModules.begin(), mModules.end(),
                                     [id](IMeasModule* m) { return m->id() == id && !m->isGone(); });
        if (bt)
            bt->setVisible(any);
    }
}

QToolButton* MainWindow::buttonOf(int id) const
{
    switch (id) {
    case MEAS_RADIOGRAPHY: return ui->btRadiography;
    case MEAS_SPECTRA_IMAGING: return ui->btSpectraImaging;
    case MEAS_THRESHOLD_SCAN: return ui->btThresholdScan;
    case MEAS_MATERIAL_DECOM: return ui->btMaterialDecom;
    case MEAS_TRIGGER: return ui->btTriggerMeas;
    case MEAS_TDI: return ui->btTdi;
    case MEAS_TPX3: return ui->btTpx3Meas;
    default: return nullptr;
    }
}

IMeasModule* MainWindow::getModuleForDevice(int id, zv::IDev* device) const
{
    for (IMeasModule* module : mModules)
        if (module->id() == id && !module->isGone() && (module->dev() == device || !module->dev()))
            return module;
    return nullptr;
}

IMeasModule* MainWindow::getModuleForDevice(int id, int index) const
{
    zv::IDev* device = nullptr;
    if (index >= 0 && index < mListed.size()) {
        const std::vector<zv::IDev*> devices = coreDevices(mZarvo);
        zv::IDev* listed = mListed[index];
        if (std::find(devices.begin(), devices.end(), listed) != devices.end() && !isRemoved(listed))
            device = listed;
    }
    return getModuleForDevice(id, device);
}

QMainWindow* MainWindow::getView(int id, zv::IDev* device) const
{
    std::lock_guard<std::mutex> hold(mModulesLock);
    return findView(id, device);
}

QMainWindow* MainWindow::findView(int id, zv::IDev* device) const
{
    if (!device)
        return nullptr;
    for (IMeasModule* module : mModules)
        if (module->id() == id && module->dev() == device && !module->isGone())
            return module->view();
    return nullptr;
}

void MainWindow::showView(int id)
{
    if (IMeasModule* module = getModuleForDevice(id, ui->cmbDevice->currentIndex()))
        module->showView();
}

void MainWindow::onMenuItemWrapper(unsigned long long user)
{
    auto* module = reinterpret_cast<IMeasModule*>(user);
    {
        std::lock_guard<std::mutex> hold(gLiveLock);
        if (!gLive.count(module))
            return;
    }
    if (!module->isGone())
        module->showView();
}

void MainWindow::deviceAdded(zv::IDev* device)
{
    std::vector<IMeasModule*> telling;
    {
        // A new device at the address of one removed before is a device of its own.
        std::lock_guard<std::mutex> hold(mModulesLock);
        mRemoved.erase(device);
        for (IMeasModule* module : mModules)
            if (!module->isGone() && !module->dev()) {
                module->beginDetach();
                telling.push_back(module);
            }
    }
    // The modules without a device of their own learn of it first; the rebuild then shows it.
    for (IMeasModule* module : telling) {
        module->deviceAdded(device);
        module->endDetach();
    }
    emit sigRebuild();
}

void MainWindow::deviceRemoved(zv::IDev* device)
{
    if (!device)
        return;
    std::vector<IMeasModule*> forgetting, detaching;
    {
        std::lock_guard<std::mutex> hold(mModulesLock);
        mRemoved.insert(device);
        for (IMeasModule* module : mModules) {
            if (module->isGone())
                continue;
            if (!module->dev()) {
                module->beginDetach();
                forgetting.push_back(module);
            } else if (module->dev() == device) {
                module->markGone();
                module->beginDetach();
                detaching.push_back(module);
            }
        }
    }
    // Without the lock: the GUI thread makes and picks views meanwhile, and lets none of
    // these modules go until they are done.
    for (IMeasModule* module : forgetting) {
        module->forgetDevice(device);
        module->endDetach();
    }
    for (IMeasModule* module : detaching) {
        module->detachDevice();
        module->endDetach();
    }
    emit sigRebuild();
}

void MainWindow::onRebuild()
{
    QList<IMeasModule*> gone;
    {
        std::lock_guard<std::mutex> hold(mModulesLock);
        // A module still being detached goes with the rebuild its removal asks for next.
        for (IMeasModule* module : mModules)
            if (module->isGone() && !module->isDetaching())
                gone.append(module);
        for (IMeasModule* module : gone)
            mModules.removeAll(module);
    }
    {
        std::lock_guard<std::mutex> hold(gLiveLock);
        for (IMeasModule* module : gone)
            gLive.erase(module);
    }
    // This may run inside the nested event loop of a dialog that a slot of such a view
    // opened: the view's dialogs are closed and the view goes once that slot has returned.
    for (IMeasModule* module : gone) {
        const bool keep = module->viewKeepsResults();
        std::function<bool()> busy = module->viewJobsQuery();
        QMainWindow* view = module->release();
        if (!view)
            continue;
        mRetiring.append(Retiring{QPointer<QMainWindow>(view), busy});
        if (keep) {
            // Its results stay on screen and saveable, device-less, until the user closes it.
            zvwin::markDeviceRemoved(view);
            retireOnClose(view, std::move(busy));
        } else {
            retireWindow(view, std::move(busy));
        }
    }
    mRetiring.erase(std::remove_if(mRetiring.begin(), mRetiring.end(), [](const Retiring& r) { return r.view.isNull(); }),
                    mRetiring.end());
    initialize();
    // The views that work on all devices show those there now.
    for (IMeasModule* module : QList<IMeasModule*>(mModules))
        if (!module->isGone() && !module->dev())
            module->devicesChanged();
}

void MainWindow::on_btRadiography_clicked() { showView(MEAS_RADIOGRAPHY); }
void MainWindow::on_btSpectraImaging_clicked() { showView(MEAS_SPECTRA_IMAGING); }
void MainWindow::on_btThresholdScan_clicked() { showView(MEAS_THRESHOLD_SCAN); }
void MainWindow::on_btMaterialDecom_clicked() { showView(MEAS_MATERIAL_DECOM); }
void MainWindow::on_btTriggerMeas_clicked() { showView(MEAS_TRIGGER); }
void MainWindow::on_btTdi_clicked() { showView(MEAS_TDI); }
void MainWindow::on_btTpx3Meas_clicked() { showView(MEAS_TPX3); }

} // namespace PluginAssaykit
