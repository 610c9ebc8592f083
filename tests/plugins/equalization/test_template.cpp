// The per-device plug-in template with a recording window type, on the core of the test
// program: the start filter, the menu items, window creation with AutoStart, and the end of
// windows and stores at close, with and without GUI services.
#include <gtest/gtest.h>

#include <QApplication>
#include <QThread>
#include <QWidget>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "eqhost.h"
#include "multidevplugin.h"
#include "zv/ISettings.h"

using namespace eqtest;

namespace {

// What the recording windows saw.
struct WindowLog {
    int made = 0;
    int deleted = 0;
    bool deletedOffGuiThread = false;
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
        settings->settings->setInt("Rec", "Written", 7);
    }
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
