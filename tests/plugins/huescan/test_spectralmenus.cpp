// The spectral-imaging plug-in and the measurement plug-in loaded together by a real core
// (the simulated hardware library, the file device, the GUI services object, offscreen), in
// the order the program's ini gives (the spectral-imaging plug-in first) or the other way
// round: both have a spectral-imaging window for the Timepix3 and Timepix2 devices, and each
// must be reachable from the device's menu under a text of its own.
#include <QApplication>
#include <QWidget>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "eqhost.h"
#include "zv/IMenuItem.h"

using namespace eqtest;

namespace {

constexpr const char* kPluginWindow = "PluginHuescan::MainWindow";
constexpr const char* kMeasurementView = "PluginAssaykit::ViewHuescan";

// Whichever the ini names first.
constexpr const char* kPluginEntry = "Spectra Imaging";
constexpr const char* kMeasurementEntry = "Spectra Imaging (Measurement)";

// Everything the core has logged so far.
std::string coreLog()
{
    std::string text;
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(configsDir() + "/../logs", ignored)) {
        std::ifstream in(entry.path(), std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        text += s.str();
    }
    return text;
}

// The entries of the device's own menu whose text starts with "Spectra Imaging", in order.
std::vector<std::string> spectralEntries(zv::IDev* device)
{
    std::vector<std::string> names;
    zv::PtrList<const zv::IMenuItem*> children;
    device->menu()->children(&children);
    for (uint32_t i = 0; i < children.size(); ++i) {
        const std::string name = children.get(i)->name();
        if (name.rfind("Spectra Imaging", 0) == 0)
            names.push_back(name);
    }
    return names;
}

// Picks the device's entry and returns the shown window of that class that belongs to the
// device, or null.
QWidget* pick(zv::IDev* device, const char* entry, const char* className)
{
    const zv::IMenuItem* item = menuEntry(device, entry);
    if (!item)
        return nullptr;
    item->callFunc();
    const QString title = QString::fromStdString("Spectra Imaging (" + device->fullName() + ")");
    QWidget* found = nullptr;
    waitUntil([&] {
        for (QWidget* w : windowsOfClass(className))
            if (w->windowTitle() == title && w->isVisible())
                found = w;
        return found != nullptr;
    }, 10000);
    return found;
}

} // namespace

TEST(ZV_MENU_SUITE, Timepix3AndTimepix2DevicesReachBothWindowsUnderTextsOfTheirOwn)
{
    for (int type : {ZV_DEVTYPE_TPX3, ZV_DEVTYPE_TPX2}) {
        SCOPED_TRACE(type);
        zv::IDev* device = deviceOfType(type);
        ASSERT_NE(device, nullptr);
        std::vector<std::string> entries = spectralEntries(device);
        std::sort(entries.begin(), entries.end());
        EXPECT_EQ(entries, (std::vector<std::string>{kPluginEntry, kMeasurementEntry}));

        QWidget* window = pick(device, kPluginEntry, kPluginWindow);
        EXPECT_NE(window, nullptr) << "the spectral-imaging plug-in's window";
        QWidget* view = pick(device, kMeasurementEntry, kMeasurementView);
        EXPECT_NE(view, nullptr) << "the measurement plug-in's view";
        EXPECT_NE(window, view);
        // Picked again, each entry raises its own window, not the other one.
        EXPECT_EQ(pick(device, kPluginEntry, kPluginWindow), window);
        if (window)
            window->hide();
        if (view)
            view->hide();
    }
    // Neither plug-in had an entry refused.
    const std::string log = coreLog();
    ASSERT_NE(log.find("Added plugin"), std::string::npos) << "the core's log was not found";
    EXPECT_EQ(log.find("already exists"), std::string::npos);
}

TEST(ZV_MENU_SUITE, DevicesOnlyTheSpectralImagingPluginServesKeepTheText)
{
    // The Timepix and the file device have no spectral view of the measurement plug-in.
    for (int type : {ZV_DEVTYPE_MPX2, ZV_DEVTYPE_DATADEV}) {
        SCOPED_TRACE(type);
        zv::IDev* device = deviceOfType(type);
        ASSERT_NE(device, nullptr);
        EXPECT_EQ(spectralEntries(device), std::vector<std::string>{"Spectra Imaging"});
        QWidget* window = pick(device, "Spectra Imaging", kPluginWindow);
        EXPECT_NE(window, nullptr);
        if (window)
            window->hide();
    }
}
