// The per-device plug-in template with a recording window type, on the core of the test
// program: the start filter, the menu items, window creation with AutoStart, the end of
// windows and stores at close, with and without GUI services, and a device that goes away
// (idle, under a modal dialog of its window, before the GUI thread ran again, at close), and
// a window that holds results, which stays until it is closed.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDialog>
#include <QPointer>
#include <QThread>
#include <QTimer>
#include <QWidget>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "eqhost.h"
#include "unplugwait.h"
#include "eqsimlib.h"
#include "multidevplugin.h"
#include "zv/ISettings.h"

using namespace eqtest;

namespace {

// What the recording windows saw.
struct WindowLog {
    int made = 0;
    int deleted = 0;
    bool deletedOffGuiThread = false;
    // stopForRemoval: how often, on which thread, and whether the device still answered.
    int stopped = 0;
    bool stoppedOnGuiThread = false;
    std::string nameWhileStopping;
};
WindowLog gLog;

// Writes into its store when it goes, as the forms write their controls back.
class RecWindow : public QWidget
{
public:
    RecWindow(QWidget* parent, zv::IZarvo* core, zv::IDev* device, QISettings* settings)
        : QWidget(parent), core(core), device(device), settings(settings)
    {
        ++gLog.made;
    }
    ~RecWindow() override
    {
        ++gLog.deleted;
        if (QThread::currentThread() != qApp->thread())
            gLog.deletedOffGuiThread = true;
        // (Simulated devices of one family share their store file: the kept one writes a key
        // of its own.)
        settings->settings->setInt("Rec", keepResults ? "Kept" : "Written", 7);
    }
    bool stopForRemoval(int boundMs)
    {
        ++gLog.stopped;
        gLog.stoppedOnGuiThread = QThread::currentThread() == qApp->thread();
        gLog.nameWhileStopping = device->fullName();
        EXPECT_GT(boundMs, 0);
        return !jobLeft;
    }
    // A job that does not end in time: the window stays for it.
    bool jobLeft = false;
    // A window that holds results stays after its device went.
    bool keepsResultsAfterRemoval() const { return keepResults; }
    bool keepResults = false;
    zv::IZarvo* core;
    zv::IDev* device;
    QISettings* settings;
};

// The template with its state open to the tests.
class TestPlugin : public MultiDevPlugin<RecWindow>
{
public:
    using MultiDevPlugin::MultiDevPlugin;
    using MultiDevPlugin::initialize;
    using MultiDevPlugin::onMenuItem;
    const std::vector<zv::IDev*>& accepted() const { return mDevices; }
    size_t records() const { return mMenuItems.size(); }
    ItemInfo* record(size_t i) const { return mMenuItems[i]; }
    void dropGui() { mGui = nullptr; }
};

// A simulated Timepix3 plugged in for one test (a serial of its own each time), unplugged at
// the end when the test did not.
class PluggedTpx3
{
public:
    PluggedTpx3()
    {
        static uint32_t next = 7100;
        serial = next++;
        name = "TplGone" + std::to_string(serial);
        offGuiThread([&] { simLibrary()->addFamilyDevice("tpx3", name.c_str(), serial); });
        for (zv::IDev* d : devices())
            if (d->fullName().rfind(name, 0) == 0)
                device = d;
    }
    ~PluggedTpx3()
    {
        if (plugged())
            offGuiThread([&] { simLibrary()->unplug(serial); });
    }
    bool plugged() const
    {
        for (zv::IDev* d : devices())
            if (d->fullName().rfind(name, 0) == 0)
                return true;
        return false;
    }
    zv::IDev* device = nullptr;
    uint32_t serial = 0;
    std::string name;
};

std::string storePath(const char* plugin, zv::IDev* device)
{
    return configsDir() + "/" + plugin + "_" + device->deviceID() + ".ini";
}

int storedInt(const char* plugin, zv::IDev* device, const char* section, const char* key)
{
    zv::ISettings* store = core()->createPluginSettings(plugin, device, ZV_STGTYPE_INI);
    store->load();
    const int value = store->getInt(section, key, -1);
    store->destroy();
    return value;
}

// The text of a file; "" when there is none.
std::string fileText(const std::string& path)
{
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::vector<int> typesOf(const std::vector<zv::IDev*>& list)
{
    std::vector<int> types;
    for (zv::IDev* device : list)
        types.push_back(device->deviceType());
    return types;
}

} // namespace

TEST(MultiDevTemplate, StartFilterPicksTheDevicesThatGetTheItem)
{
    ASSERT_NE(core(), nullptr);
    int pixel[] = {ZV_DEVTYPE_MPX2, ZV_DEVTYPE_TPX3, ZV_DEVTYPE_MPX3, ZV_DEVTYPE_TPX2};
    int motorOnly[] = {ZV_DEVTYPE_MOTOR};
    unsigned noSuchHwType[] = {0xfffffffu};
    struct Case {
        const char* item;
        int* types;
        unsigned typeCount;
        unsigned* hwTypes;
        unsigned hwTypeCount;
        size_t expected;
    };
    const size_t all = devices().size();
    const std::vector<Case> cases = {
        {"TplAll", nullptr, 0, nullptr, 0, all},
        {"TplCountZero", pixel, 0, nullptr, 0, all},
        {"TplPixel", pixel, 4, nullptr, 0, 4},
        {"TplMotor", motorOnly, 1, nullptr, 0, 1},
        {"TplHwType", pixel, 4, noSuchHwType, 1, 0},
        // A hardware-type list with a count of 0 filters nothing.
        {"TplHwCountZero", pixel, 4, noSuchHwType, 0, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.item);
        TestPlugin plugin("tpl", "template test", c.item);
        plugin.initialize(core(), c.types, c.typeCount, c.hwTypes, c.hwTypeCount);
        EXPECT_EQ(plugin.accepted().size(), c.expected);
        EXPECT_EQ(plugin.records(), c.expected);
        size_t carrying = 0;
        for (zv::IDev* device : devices())
            carrying += menuEntry(device, c.item) != nullptr;
        EXPECT_EQ(carrying, c.expected);
        if (c.types == pixel && c.typeCount == 4 && !c.hwTypeCount) {
            for (int type : typesOf(plugin.accepted()))
                EXPECT_TRUE(type >= ZV_DEVTYPE_MPX2 && type <= ZV_DEVTYPE_TPX2) << type;
        }
        EXPECT_EQ(plugin.onClose(), 0);
        EXPECT_EQ(plugin.records(), 0u);
    }
    // Without a menu text the devices are accepted but get no item.
    TestPlugin silent("tplsilent", "template test", nullptr);
    silent.initialize(core(), pixel, 4, nullptr, 0);
    EXPECT_EQ(silent.accepted().size(), 4u);
    EXPECT_EQ(silent.records(), 0u);
    silent.onClose();
}

TEST(MultiDevTemplate, MenuPickMakesOneWindowAndAutoStartShowsItOnCreation)
{
    int pixel[] = {ZV_DEVTYPE_MPX2, ZV_DEVTYPE_TPX3, ZV_DEVTYPE_MPX3, ZV_DEVTYPE_TPX2};
    TestPlugin plugin("tplauto", "template test", "TplAutoItem");
    zv::IDev* autoDevice = deviceOfType(ZV_DEVTYPE_MPX3);
    ASSERT_NE(autoDevice, nullptr);
    {
        // The INI store writes only over an existing file.
        std::ofstream(storePath("tplauto", autoDevice), std::ios::app).close();
        zv::ISettings* store = core()->createPluginSettings("tplauto", autoDevice, ZV_STGTYPE_INI);
        store->setBool("Settings", "AutoStart", true);
        store->save();
        store->destroy();
    }
    plugin.initialize(core(), pixel, 4, nullptr, 0);
    gLog = {};
    // Windows made without the menu: only the AutoStart one is shown.
    plugin.onCreateViews();
    EXPECT_EQ(gLog.made, 4);
    EXPECT_EQ(plugin.windowCount(), 4u);
    for (zv::IDev* device : plugin.accepted()) {
        RecWindow* window = plugin.findWindow(device);
        ASSERT_NE(window, nullptr);
        EXPECT_EQ(window->isVisible(), device == autoDevice) << device->deviceType();
        EXPECT_EQ(window->device, device);
        EXPECT_EQ(window->core, core());
        EXPECT_TRUE(window->isWindow());
    }
    // A pick shows the existing window; twice still one window.
    zv::IDev* other = deviceOfType(ZV_DEVTYPE_TPX2);
    const zv::IMenuItem* item = menuEntry(other, "TplAutoItem");
    ASSERT_NE(item, nullptr);
    item->callFunc();
    item->callFunc();
    EXPECT_EQ(gLog.made, 4);
    EXPECT_TRUE(plugin.findWindow(other)->isVisible());
    plugin.onClose();
    EXPECT_EQ(gLog.deleted, 4);
    EXPECT_EQ(plugin.windowCount(), 0u);
}

TEST(MultiDevTemplate, CloseDeletesWindowsOnTheGuiThreadThenSavesTheStores)
{
    int pixel[] = {ZV_DEVTYPE_MPX2, ZV_DEVTYPE_TPX3, ZV_DEVTYPE_MPX3, ZV_DEVTYPE_TPX2};
    TestPlugin plugin("tplclose", "template test", "TplCloseItem");
    plugin.initialize(core(), pixel, 4, nullptr, 0);
    zv::IDev* device = deviceOfType(ZV_DEVTYPE_TPX3);
    ASSERT_NE(device, nullptr);
    gLog = {};
    menuEntry(device, "TplCloseItem")->callFunc();
    ASSERT_EQ(gLog.made, 1);
    EXPECT_TRUE(plugin.findWindow(device)->isVisible());
    EXPECT_FALSE(std::filesystem::exists(storePath("tplclose", device)));
    // The core closes plug-ins on its own thread: the windows go on the GUI thread, and what
    // they wrote on the way reaches the file.
    ASSERT_TRUE(offGuiThread([&] { plugin.onClose(); }));
    EXPECT_EQ(gLog.deleted, 1);
    EXPECT_FALSE(gLog.deletedOffGuiThread);
    EXPECT_EQ(plugin.windowCount(), 0u);
    EXPECT_EQ(plugin.records(), 0u);
    EXPECT_EQ(storedInt("tplclose", device, "Rec", "Written"), 7);
    // Only the device with a window got a file.
    for (zv::IDev* d : devices()) {
        if (d != device) {
            EXPECT_FALSE(std::filesystem::exists(storePath("tplclose", d))) << d->deviceType();
        }
    }
}

TEST(MultiDevTemplate, CloseWithoutWindowsWritesNothing)
{
    TestPlugin plugin("tplnone", "template test", "TplNoneItem");
    plugin.initialize(core());
    EXPECT_EQ(plugin.records(), devices().size());
    ASSERT_TRUE(offGuiThread([&] { plugin.onClose(); }));
    EXPECT_EQ(plugin.records(), 0u);
    for (const auto& entry : std::filesystem::directory_iterator(configsDir()))
        EXPECT_EQ(entry.path().filename().string().rfind("tplnone", 0), std::string::npos) << entry.path();
}

TEST(MultiDevTemplate, CloseWithoutGuiServices)
{
    int pixel[] = {ZV_DEVTYPE_MPX2, ZV_DEVTYPE_TPX3, ZV_DEVTYPE_MPX3, ZV_DEVTYPE_TPX2};
    TestPlugin plugin("tplnogui", "template test", "TplNoGuiItem");
    plugin.initialize(core(), pixel, 4, nullptr, 0);
    plugin.dropGui();
    zv::IDev* device = deviceOfType(ZV_DEVTYPE_MPX2);
    gLog = {};
    menuEntry(device, "TplNoGuiItem")->callFunc();
    ASSERT_EQ(gLog.made, 1);
    // From another thread the widgets cannot be touched: they are left, the records freed.
    ASSERT_TRUE(offGuiThread([&] { plugin.onClose(); }));
    EXPECT_EQ(gLog.deleted, 0);
    EXPECT_EQ(plugin.windowCount(), 1u);
    EXPECT_EQ(plugin.records(), 0u);
    // On the GUI thread itself they are ended and the store saved.
    plugin.onClose();
    EXPECT_EQ(gLog.deleted, 1);
    EXPECT_FALSE(gLog.deletedOffGuiThread);
    EXPECT_EQ(plugin.windowCount(), 0u);
    EXPECT_EQ(storedInt("tplnogui", device, "Rec", "Written"), 7);
}

TEST(MultiDevTemplate, NewDevicesPassTheStartFilter)
{
    int pixel[] = {ZV_DEVTYPE_MPX2, ZV_DEVTYPE_TPX3, ZV_DEVTYPE_MPX3, ZV_DEVTYPE_TPX2};
    TestPlugin filtered("tplnew", "template test", "TplNewItem");
    filtered.initialize(core(), pixel, 4, nullptr, 0);
    TestPlugin open("tplnewall", "template test", "TplNewAllItem");
    open.initialize(core());
    zv::IDev* motor = deviceOfType(ZV_DEVTYPE_MOTOR);
    zv::IDev* timepix3 = deviceOfType(ZV_DEVTYPE_TPX3);
    const size_t filteredBefore = filtered.records(), openBefore = open.records();
    // As "NewDevice" hands them over.
    MultiDevPlugin<RecWindow>::onNewDeviceWrapper(reinterpret_cast<long>(motor), reinterpret_cast<long>(&filtered));
    MultiDevPlugin<RecWindow>::onNewDeviceWrapper(reinterpret_cast<long>(motor), reinterpret_cast<long>(&open));
    EXPECT_EQ(filtered.records(), filteredBefore);
    EXPECT_EQ(open.records(), openBefore + 1);
    MultiDevPlugin<RecWindow>::onNewDeviceWrapper(reinterpret_cast<long>(timepix3), reinterpret_cast<long>(&filtered));
    EXPECT_EQ(filtered.records(), filteredBefore + 1);
    // The device does not join the accepted devices.
    EXPECT_EQ(filtered.accepted().size(), 4u);
    MultiDevPlugin<RecWindow>::onNewDeviceWrapper(0, reinterpret_cast<long>(&filtered));
    EXPECT_EQ(filtered.records(), filteredBefore + 1);
    filtered.onClose();
    open.onClose();
}

TEST(MultiDevTemplate, RemovedDeviceStopsItsWindowOnTheRemovingThreadThenTheWindowGoes)
{
    PluggedTpx3 tpx3;
    ASSERT_NE(tpx3.device, nullptr);
    TestPlugin plugin("tplgone", "template test", "TplGoneItem");
    plugin.initialize(core());
    const zv::IMenuItem* item = menuEntry(tpx3.device, "TplGoneItem");
    ASSERT_NE(item, nullptr);
    gLog = {};
    item->callFunc();
    ASSERT_EQ(gLog.made, 1);
    zv::IDev* gone = tpx3.device;
    const std::string path = storePath("tplgone", gone);
    QPointer<RecWindow> window(plugin.findWindow(gone));
    ASSERT_FALSE(window.isNull());
    TestPlugin::ItemInfo* record = nullptr;
    for (size_t i = 0; i < plugin.records(); ++i)
        if (plugin.record(i)->device == gone)
            record = plugin.record(i);
    ASSERT_NE(record, nullptr);

    // While this thread runs no events, the removal is done with everything but the window.
    ASSERT_TRUE(corehost::offGuiThreadWithoutEvents([&] { simLibrary()->unplug(tpx3.serial); }, 20000));
    EXPECT_EQ(gLog.stopped, 1);
    EXPECT_FALSE(gLog.stoppedOnGuiThread);
    EXPECT_EQ(gLog.nameWhileStopping.rfind(tpx3.name, 0), 0u) << gLog.nameWhileStopping;
    EXPECT_EQ(plugin.findWindow(gone), nullptr);
    EXPECT_FALSE(plugin.withWindow(gone, [](RecWindow*) {}));
    EXPECT_TRUE(plugin.isRemoved(gone));
    EXPECT_EQ(plugin.retiringCount(), 1u);
    EXPECT_EQ(record->device, nullptr);
    // A pick still queued for the item, or a script asking for a window, makes none.
    TestPlugin::onMenuItem(reinterpret_cast<unsigned long long>(record));
    EXPECT_EQ(plugin.createViewAndAdd(gone), nullptr);
    EXPECT_EQ(gLog.made, 1);
    ASSERT_FALSE(window.isNull());
    EXPECT_EQ(gLog.deleted, 0);

    // Then the GUI thread deletes it, and what it wrote on the way is saved.
    EXPECT_TRUE(waitUntil([&] { return window.isNull(); }));
    EXPECT_EQ(gLog.deleted, 1);
    EXPECT_FALSE(gLog.deletedOffGuiThread);
    EXPECT_EQ(plugin.retiringCount(), 0u);
    EXPECT_NE(fileText(path).find("Written"), std::string::npos) << path;
    EXPECT_EQ(plugin.onClose(), 0);
    EXPECT_EQ(gLog.deleted, 1);
}

TEST(MultiDevTemplate, RemovedDeviceWindowStaysUntilItsModalDialogEnds)
{
    PluggedTpx3 tpx3;
    ASSERT_NE(tpx3.device, nullptr);
    TestPlugin plugin("tplmodal", "template test", "TplModalItem");
    plugin.initialize(core());
    gLog = {};
    menuEntry(tpx3.device, "TplModalItem")->callFunc();
    QPointer<RecWindow> window(plugin.findWindow(tpx3.device));
    ASSERT_FALSE(window.isNull());
    // A dialog of the window, and one without a parent: either may belong to a slot of it.
    for (bool parented : {true, false}) {
        SCOPED_TRACE(parented ? "dialog of the window" : "dialog without parent");
        QDialog dialog(parented ? window.data() : nullptr);
        dialog.setModal(true);
        bool unplugged = false, stillThere = false;
        QTimer::singleShot(0, [&] {
            if (parented)
                unplugged = offGuiThread([&] { simLibrary()->unplug(tpx3.serial); }, 20000);
            // Events run meanwhile, the dialog is still up and answerable.
            spin(3 * MultiDevPlugin<RecWindow>::kRetirePollMs);
            stillThere = !window.isNull() && dialog.isVisible() && dialog.isEnabled();
            dialog.accept();
        });
        // Bounded: the dialog ends at the latest here.
        QTimer::singleShot(15000, &dialog, [&] { dialog.reject(); });
        EXPECT_EQ(dialog.exec(), QDialog::Accepted);
        EXPECT_TRUE(stillThere);
        if (parented)
            EXPECT_TRUE(unplugged);
        // The slot that ran the dialog goes on with its window.
        ASSERT_FALSE(window.isNull());
        EXPECT_FALSE(plugin.findWindow(tpx3.device));
    }
    EXPECT_TRUE(waitUntil([&] { return window.isNull(); }));
    EXPECT_EQ(gLog.deleted, 1);
    plugin.onClose();
}

TEST(MultiDevTemplate, CloseEndsTheWindowOfARemovedDeviceNotDeletedYet)
{
    PluggedTpx3 tpx3;
    ASSERT_NE(tpx3.device, nullptr);
    TestPlugin plugin("tplretire", "template test", "TplRetireItem");
    plugin.initialize(core());
    gLog = {};
    zv::IDev* gone = tpx3.device;
    const std::string path = storePath("tplretire", gone);
    menuEntry(gone, "TplRetireItem")->callFunc();
    QPointer<RecWindow> window(plugin.findWindow(gone));
    ASSERT_FALSE(window.isNull());
    ASSERT_TRUE(corehost::offGuiThreadWithoutEvents([&] { simLibrary()->unplug(tpx3.serial); }, 20000));
    ASSERT_EQ(plugin.retiringCount(), 1u);
    // The core closes the plug-in before the GUI thread ran again: the window goes once, its
    // store is saved, and the posted retirement finds nothing.
    ASSERT_TRUE(offGuiThread([&] { plugin.onClose(); }));
    EXPECT_TRUE(window.isNull());
    EXPECT_EQ(gLog.deleted, 1);
    EXPECT_EQ(plugin.retiringCount(), 0u);
    spin(3 * MultiDevPlugin<RecWindow>::kRetirePollMs);
    EXPECT_EQ(gLog.deleted, 1);
    EXPECT_NE(fileText(path).find("Written"), std::string::npos) << path;
}

TEST(MultiDevTemplate, ADeviceThatComesAgainGetsItsItemAndANewWindow)
{
    TestPlugin plugin("tplagain", "template test", "TplAgainItem");
    plugin.initialize(core());
    gLog = {};
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        PluggedTpx3 tpx3;
        ASSERT_NE(tpx3.device, nullptr);
        const zv::IMenuItem* item = menuEntry(tpx3.device, "TplAgainItem");
        ASSERT_NE(item, nullptr);
        item->callFunc();
        QPointer<RecWindow> window(plugin.findWindow(tpx3.device));
        ASSERT_FALSE(window.isNull());
        EXPECT_EQ(window->device, tpx3.device);
        ASSERT_TRUE(offGuiThread([&] { simLibrary()->unplug(tpx3.serial); }, 20000));
        EXPECT_TRUE(waitUntil([&] { return window.isNull(); }));
    }
    EXPECT_EQ(gLog.made, 2);
    EXPECT_EQ(gLog.stopped, 2);
    EXPECT_EQ(gLog.deleted, 2);
    // A device without a window goes without a trace.
    {
        PluggedTpx3 quiet;
        ASSERT_NE(quiet.device, nullptr);
        ASSERT_TRUE(offGuiThread([&] { simLibrary()->unplug(quiet.serial); }, 20000));
        EXPECT_EQ(plugin.retiringCount(), 0u);
    }
    EXPECT_EQ(gLog.stopped, 2);
    plugin.onClose();
}

TEST(MultiDevTemplate, AWindowThatHoldsResultsStaysUntilTheUserOrTheCloseEndsIt)
{
    TestPlugin plugin("tplkeep", "template test", "TplKeepItem");
    plugin.initialize(core());
    gLog = {};
    struct Opened {
        std::unique_ptr<PluggedTpx3> plugged;
        zv::IDev* device = nullptr;
        QPointer<RecWindow> window;
        std::string path;
    };
    // One window that holds results, one that does not; the one kept is then closed by the
    // user (round 0) or goes with the plug-in's close (round 1).
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round == 0 ? "closed by the user" : "ended by the plug-in's close");
        Opened keep, plain;
        for (Opened* o : {&keep, &plain}) {
            o->plugged = std::make_unique<PluggedTpx3>();
            ASSERT_NE(o->plugged->device, nullptr);
            o->device = o->plugged->device;
            o->path = storePath("tplkeep", o->device);
            const zv::IMenuItem* item = menuEntry(o->device, "TplKeepItem");
            ASSERT_NE(item, nullptr);
            item->callFunc();
            o->window = plugin.findWindow(o->device);
            ASSERT_FALSE(o->window.isNull());
            ASSERT_TRUE(o->window->isVisible());
        }
        keep.window->keepResults = true;
        const int deletedBefore = gLog.deleted;
        for (Opened* o : {&keep, &plain})
            ASSERT_TRUE(offGuiThread([&] { simLibrary()->unplug(o->plugged->serial); }, 20000));
        EXPECT_TRUE(waitUntil([&] { return plain.window.isNull(); }));
        spin(3 * MultiDevPlugin<RecWindow>::kRetirePollMs);
        // The one with results is still there, shown and usable, but no longer the device's.
        ASSERT_FALSE(keep.window.isNull());
        EXPECT_TRUE(keep.window->isVisible());
        EXPECT_TRUE(keep.window->isEnabled());
        EXPECT_EQ(plugin.findWindow(keep.device), nullptr);
        EXPECT_TRUE(plugin.isRemoved(keep.device));
        EXPECT_EQ(plugin.retiringCount(), 1u);
        EXPECT_EQ(gLog.deleted, deletedBefore + 1);
        EXPECT_NE(fileText(plain.path).find("Written"), std::string::npos) << plain.path;
        EXPECT_EQ(fileText(keep.path).find("Kept"), std::string::npos) << "saved before the window went";
        if (round == 0) {
            keep.window->close();
            EXPECT_TRUE(waitUntil([&] { return keep.window.isNull(); }));
        } else {
            ASSERT_TRUE(offGuiThread([&] { plugin.onClose(); }));
            EXPECT_TRUE(keep.window.isNull());
        }
        EXPECT_EQ(gLog.deleted, deletedBefore + 2);
        EXPECT_FALSE(gLog.deletedOffGuiThread);
        EXPECT_EQ(plugin.retiringCount(), 0u);
        EXPECT_NE(fileText(keep.path).find("Kept"), std::string::npos) << keep.path;
        std::filesystem::remove(keep.path);
    }
    spin(3 * MultiDevPlugin<RecWindow>::kRetirePollMs);
    EXPECT_EQ(gLog.deleted, 4);
}

// A window kept only because its job did not end: its title says when the device went, and
// nothing of it can be pressed any more; one kept for its results stays usable.
TEST(MultiDevTemplate, AWindowLeftWithItsJobIsMarkedAndDisabled)
{
    TestPlugin plugin("tpljobleft", "template test", "TplJobLeftItem");
    plugin.initialize(core());
    gLog = {};
    PluggedTpx3 left, kept;
    std::vector<QPointer<RecWindow>> windows;
    for (PluggedTpx3* p : {&left, &kept}) {
        ASSERT_NE(p->device, nullptr);
        const zv::IMenuItem* item = menuEntry(p->device, "TplJobLeftItem");
        ASSERT_NE(item, nullptr);
        item->callFunc();
        windows.emplace_back(plugin.findWindow(p->device));
        ASSERT_FALSE(windows.back().isNull());
        windows.back()->setWindowTitle("Rec");
    }
    windows[0]->jobLeft = true;
    windows[1]->keepResults = true;
    for (PluggedTpx3* p : {&left, &kept})
        ASSERT_TRUE(offGuiThread([&] { simLibrary()->unplug(p->serial); }, 20000));
    for (const auto& w : windows)
        ASSERT_TRUE(waitUntil([&] { return !w.isNull() && w->windowTitle().startsWith("Rec - device removed at "); }))
            << (w ? w->windowTitle().toStdString() : std::string("(gone)"));
    EXPECT_NE(windows[0]->windowTitle(), windows[1]->windowTitle());
    EXPECT_FALSE(windows[0]->isEnabled());
    EXPECT_TRUE(windows[1]->isEnabled());
    for (const auto& w : windows)
        w->close();
    EXPECT_TRUE(waitUntil([&] { return windows[0].isNull() && windows[1].isNull(); }));
    ASSERT_TRUE(offGuiThread([&] { plugin.onClose(); }));
}

