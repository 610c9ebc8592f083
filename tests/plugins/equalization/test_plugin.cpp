// The equalization plug-in as the core loads it from "zarvo.ini": its menu items, its windows
// and its scripting interface, through the built module.
#include <gtest/gtest.h>

#include <QApplication>
#include <QEvent>
#include <QPointer>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "eqhost.h"
#include "eqsimlib.h"
#include "iequalization.h"
#include "simhwlib/simcontrol.h"
#include "zv/ISettings.h"
#include "zv/IZvPlugin.h"
#include "zv/containers.h"

using namespace eqtest;

namespace {

const char* FORM_CLASS = "PluginEqualization::EqMpxForm";

IEqualization* equalization()
{
    zv::IPlugin* plugin = core() ? core()->plugin("equalization") : nullptr;
    return plugin ? static_cast<IEqualization*>(plugin->privateInterface()) : nullptr;
}

std::set<QWidget*> forms()
{
    std::vector<QWidget*> list = windowsOfClass(FORM_CLASS);
    return std::set<QWidget*>(list.begin(), list.end());
}

// The forms that are in after but not in before.
std::vector<QWidget*> added(const std::set<QWidget*>& before)
{
    std::vector<QWidget*> fresh;
    for (QWidget* w : forms())
        if (!before.count(w))
            fresh.push_back(w);
    return fresh;
}

// Counts the Show events of the equalization forms.
class ShowCounter : public QObject
{
public:
    ShowCounter() { qApp->installEventFilter(this); }
    ~ShowCounter() override { qApp->removeEventFilter(this); }
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::Show && watched->isWidgetType() &&
            watched->inherits(FORM_CLASS))
            ++shows;
        return false;
    }
    int shows = 0;
};

// Writes the device's store of the plug-in before its window reads it.
void writeAutoStart(zv::IDev* device, bool on)
{
    // The INI store writes only over an existing file.
    std::ofstream(configsDir() + "/equalization_" + device->deviceID() + ".ini", std::ios::app).close();
    zv::ISettings* store = core()->createPluginSettings("equalization", device, ZV_STGTYPE_INI);
    ASSERT_NE(store, nullptr);
    store->load();
    store->setBool("Settings", "AutoStart", on);
    store->save();
    store->destroy();
}

} // namespace

TEST(EqualizationPlugin, OnlyThePixelDevicesCarryTheMenuItem)
{
    ASSERT_NE(core(), nullptr);
    std::set<int> types;
    for (zv::IDev* device : devices()) {
        const int type = device->deviceType();
        types.insert(type);
        const bool pixel = type >= ZV_DEVTYPE_MPX2 && type <= ZV_DEVTYPE_TPX2;
        const zv::IMenuItem* item = menuEntry(device, "Equalization");
        EXPECT_EQ(item != nullptr, pixel) << "device type " << type;
        if (item) {
            EXPECT_STREQ(item->module(), "equalization");
        }
    }
    // The four families, the file device, the bias source and the motor were all there.
    EXPECT_EQ(types, (std::set<int>{ZV_DEVTYPE_MPX2, ZV_DEVTYPE_MPX3, ZV_DEVTYPE_TPX3, ZV_DEVTYPE_TPX2,
                                    ZV_DEVTYPE_DATADEV, ZV_DEVTYPE_HVSOURCE, ZV_DEVTYPE_MOTOR}));
}

TEST(EqualizationPlugin, TwoPicksMakeOneWindowShownEachTime)
{
    zv::IDev* device = deviceOfType(ZV_DEVTYPE_MPX2);
    ASSERT_NE(device, nullptr);
    const zv::IMenuItem* item = menuEntry(device, "Equalization");
    ASSERT_NE(item, nullptr);
    const std::set<QWidget*> before = forms();
    item->callFunc();
    std::vector<QWidget*> fresh = added(before);
    ASSERT_EQ(fresh.size(), 1u);
    QWidget* form = fresh[0];
    EXPECT_TRUE(form->isVisible());
    EXPECT_TRUE(form->isWindow());
    // The user closing it only hides it; the next pick brings the same window back.
    form->close();
    EXPECT_FALSE(form->isVisible());
    item->callFunc();
    EXPECT_EQ(added(before), std::vector<QWidget*>{form});
    EXPECT_TRUE(form->isVisible());
    // Its store is the device's file of the plug-in, written only when the plug-in closes.
    const std::string file = configsDir() + "/equalization_" + std::string(device->deviceID()) + ".ini";
    EXPECT_FALSE(std::filesystem::exists(file)) << file;
}

TEST(EqualizationPlugin, InterfaceIdentity)
{
    zv::IPlugin* plugin = core()->plugin("equalization");
    ASSERT_NE(plugin, nullptr);
    EXPECT_STREQ(plugin->name(), "equalization");
    EXPECT_STREQ(plugin->description(), "Plugin that equalize the detector");
    IEqualization* eq = equalization();
    ASSERT_NE(eq, nullptr);
    EXPECT_EQ(eq->getObjectID(), 1476978300u);
    EXPECT_STREQ(eq->getObjectName(), "Equalization");
}

TEST(EqualizationPlugin, ShowWindowHiddenMakesOneHiddenWindow)
{
    IEqualization* eq = equalization();
    ASSERT_NE(eq, nullptr);
    zv::IDev* device = deviceOfType(ZV_DEVTYPE_TPX2);
    ASSERT_NE(device, nullptr);
    const std::set<QWidget*> before = forms();
    eq->showWindow(device, false);
    eq->showWindow(device, false);
    ASSERT_TRUE(waitUntil([&] { return !added(before).empty(); }));
    spin(50);
    std::vector<QWidget*> fresh = added(before);
    ASSERT_EQ(fresh.size(), 1u);
    EXPECT_FALSE(fresh[0]->isVisible());
    // Shown from the script later: the same window.
    eq->showWindow(device, true);
    ASSERT_TRUE(waitUntil([&] { return fresh[0]->isVisible(); }));
    EXPECT_EQ(added(before).size(), 1u);
    eq->showWindow(device, false);
    ASSERT_TRUE(waitUntil([&] { return !fresh[0]->isVisible(); }));
}

TEST(EqualizationPlugin, AutoStartShowsAScriptMadeWindowAtOnce)
{
    IEqualization* eq = equalization();
    ASSERT_NE(eq, nullptr);
    zv::IDev* device = deviceOfType(ZV_DEVTYPE_TPX3);
    ASSERT_NE(device, nullptr);
    writeAutoStart(device, true);
    ShowCounter counter;
    const std::set<QWidget*> before = forms();
    // Made without showing: the store's AutoStart shows it on creation, then the call's own
    // visibility hides it again.
    eq->showWindow(device, false);
    ASSERT_TRUE(waitUntil([&] { return !added(before).empty(); }));
    EXPECT_EQ(counter.shows, 1);
    EXPECT_FALSE(added(before)[0]->isVisible());
}

TEST(EqualizationPlugin, DevicesWithoutAWindowFormAreLeftAlone)
{
    IEqualization* eq = equalization();
    ASSERT_NE(eq, nullptr);
    zv::IDev* source = deviceOfType(ZV_DEVTYPE_HVSOURCE);
    zv::IDev* motor = deviceOfType(ZV_DEVTYPE_MOTOR);
    ASSERT_NE(source, nullptr);
    ASSERT_NE(motor, nullptr);
    // Not a device at all: only its address is ever looked at.
    alignas(16) char notADevice[256] = {};
    zv::IDev* unknown = reinterpret_cast<zv::IDev*>(notADevice);
    const std::set<QWidget*> before = forms();
    for (zv::IDev* device : {source, motor, unknown, static_cast<zv::IDev*>(nullptr)}) {
        eq->showWindow(device, true);
        eq->start(device);
        eq->abort(device);
        eq->saveDistribToFile(device, "/nonexistent/x.txt");
        eq->setParameter(device, "Spacing", "4");
        eq->setParameter(device, nullptr, nullptr);
        eq->setParameter(device, "", "");
        eq->saveDistribToFile(device, "");
    }
    spin(100);
    EXPECT_TRUE(added(before).empty());
    for (zv::IDev* device : {source, motor, unknown, static_cast<zv::IDev*>(nullptr)}) {
        EXPECT_FALSE(eq->isRunning(device));
        zv::String result("kept");
        eq->getResultStr(device, "Mean", &result);
        EXPECT_STREQ(result.get(), "kept");
        eq->getResultStr(device, nullptr, &result);
        eq->getResultStr(device, "", &result);
        eq->getResultStr(device, "Mean", nullptr);
        EXPECT_STREQ(result.get(), "kept");
    }
    // No store was made for them.
    for (zv::IDev* device : {source, motor})
        EXPECT_FALSE(std::filesystem::exists(configsDir() + "/equalization_" + device->deviceID() + ".ini"));
}

TEST(EqualizationPlugin, PixelDeviceWithoutWindowAnswersAndBaseFormAnswersEmpty)
{
    IEqualization* eq = equalization();
    ASSERT_NE(eq, nullptr);
    zv::IDev* device = deviceOfType(ZV_DEVTYPE_MPX3);
    ASSERT_NE(device, nullptr);
    // No window yet: posted calls make none, the answers leave the result alone.
    const std::set<QWidget*> before = forms();
    eq->start(device);
    eq->setParameter(device, "Spacing", "2");
    spin(50);
    EXPECT_TRUE(added(before).empty());
    EXPECT_FALSE(eq->isRunning(device));
    zv::String result("kept");
    eq->getResultStr(device, "Mean", &result);
    EXPECT_STREQ(result.get(), "kept");
    // With the common base form: not running and an empty result; null texts are taken as "".
    eq->showWindow(device, false);
    ASSERT_TRUE(waitUntil([&] { return !added(before).empty(); }));
    EXPECT_FALSE(eq->isRunning(device));
    eq->getResultStr(device, "Mean", &result);
    EXPECT_STREQ(result.get(), "");
    for (const char* name : {static_cast<const char*>(nullptr), ""}) {
        result.set("kept");
        eq->getResultStr(device, name, &result);
        EXPECT_STREQ(result.get(), "");
    }
    eq->getResultStr(device, "Mean", nullptr);
    eq->saveDistribToFile(device, nullptr);
    eq->setParameter(device, nullptr, nullptr);
    eq->start(device);
    eq->abort(device);
    spin(50);
    EXPECT_FALSE(eq->isRunning(device));
}

TEST(EqualizationPlugin, PostedCallsReturnAtOnceAndRunOnTheGuiThread)
{
    IEqualization* eq = equalization();
    ASSERT_NE(eq, nullptr);
    zv::IDev* device = deviceOfType(ZV_DEVTYPE_MPX2);
    ASSERT_NE(device, nullptr);
    // Every form hidden, so that the one the calls show is seen.
    for (QWidget* w : forms())
        w->hide();
    const size_t had = forms().size();
    auto anyVisible = [] {
        for (QWidget* w : forms())
            if (w->isVisible())
                return true;
        return false;
    };
    // From a script thread while the GUI thread handles no events: the calls return without
    // waiting for it, and nothing has happened yet.
    std::atomic<bool> done{false};
    std::atomic<bool> allRun{false};
    std::thread script([&] {
        eq->showWindow(device, true);
        eq->start(device);
        eq->setParameter(device, "Spacing", "4");
        eq->saveDistribToFile(device, "distrib.txt");
        eq->abort(device);
        (void)eq->isRunning(device);
        // Queued behind the calls above on the GUI thread: it runs once they all have.
        QMetaObject::invokeMethod(qApp, [&allRun] { allRun = true; }, Qt::QueuedConnection);
        done = true;
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(done.load());
    script.join();
    EXPECT_FALSE(anyVisible());
    // The GUI thread runs them when it gets to its events: one window at most was added.
    ASSERT_TRUE(waitUntil(anyVisible));
    EXPECT_LE(forms().size(), had + 1);
    // The posted start and abort have run and no run is left for the program's end.
    EXPECT_TRUE(waitUntil([&] { return allRun.load(); }));
    EXPECT_TRUE(waitUntil([&] { return !eq->isRunning(device); }, 10000));
}

TEST(EqualizationPlugin, HotPluggedPixelDeviceGetsTheItemAMotorNone)
{
    simhw::ISimHwLib* lib = simLibrary();
    ASSERT_NE(lib, nullptr);
    simhw::ISimDev* pixel = lib->addFamilyDevice("mpx3", "HotMedipix3", 9101);
    simhw::ISimDev* motor = lib->addDevice(ZV_DEVTYPE_MOTOR, "HotMotor", 9102);
    ASSERT_NE(pixel, nullptr);
    ASSERT_NE(motor, nullptr);
    ASSERT_TRUE(waitUntil([&] { return pixel->coreDevice() && motor->coreDevice(); }));
    EXPECT_NE(menuEntry(pixel->coreDevice(), "Equalization"), nullptr);
    EXPECT_EQ(menuEntry(motor->coreDevice(), "Equalization"), nullptr);
    // The new device's item opens its window like any other.
    const std::set<QWidget*> before = forms();
    menuEntry(pixel->coreDevice(), "Equalization")->callFunc();
    EXPECT_EQ(added(before).size(), 1u);
    EXPECT_TRUE(offGuiThread([&] {
        lib->unplug(9101);
        lib->unplug(9102);
    }));
}

TEST(EqualizationPlugin, ScriptAnswersWhileTheGuiThreadMakesWindows)
{
    IEqualization* eq = equalization();
    ASSERT_NE(eq, nullptr);
    std::vector<zv::IDev*> pixel;
    for (zv::IDev* device : devices())
        if (device->deviceType() >= ZV_DEVTYPE_MPX2 && device->deviceType() <= ZV_DEVTYPE_TPX2)
            pixel.push_back(device);
    ASSERT_EQ(pixel.size(), 4u);
    // A script asks about every device while the GUI thread adds their windows.
    std::atomic<bool> stop{false};
    std::atomic<int> rounds{0};
    std::thread script([&] {
        zv::String result;
        while (!stop) {
            for (zv::IDev* device : pixel) {
                (void)eq->isRunning(device);
                eq->getResultStr(device, "Mean", &result);
            }
            ++rounds;
        }
    });
    // The script is asking before the first window comes.
    const bool asking = waitUntil([&] { return rounds.load() > 0; });
    for (zv::IDev* device : pixel)
        eq->showWindow(device, false);
    const bool made = waitUntil([&] {
        for (zv::IDev* device : pixel) {
            zv::String probe("none");
            eq->getResultStr(device, "Mean", &probe);
            if (std::string(probe.get()) == "none")
                return false;
        }
        return true;
    });
    stop = true;
    script.join();
    EXPECT_TRUE(asking);
    EXPECT_TRUE(made);
}
