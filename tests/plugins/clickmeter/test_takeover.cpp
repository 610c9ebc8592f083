// A take-over plug-in (the particle viewer or the live preview, by TAKEOVER_CLASS) loaded by
// the core of this program from "zarvo.ini" with the simulated Medipix2 device: its window
// comes up on the device and shows frames of the continuous acquisition, and closing it ends
// the application: the core's exit runs after the close, the plug-in's end deletes the window
// before the library is unloaded. Each program runs one core, so each plug-in has a program
// of its own. Every wait is bounded.
#include <QApplication>
#include <QPointer>
#include <QWidget>

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <string>

#include "eqhost.h"
#include "zv/IDevMpx.h"
#include "zv/IZvPlugin.h"

using namespace eqtest;

TEST(TakeoverPlugin, WindowShowsFramesAndClosingEndsTheApplication)
{
    ASSERT_EQ(startCore(), "");
    void* handle = dlopen(ZV_HOST_PLUGIN, RTLD_NOW | RTLD_NOLOAD);
    ASSERT_TRUE(handle) << "the core did not load " << ZV_HOST_PLUGIN;
    auto factory = reinterpret_cast<zv::IZvPlugin* (*)()>(dlsym(handle, "zvGetPlugin"));
    ASSERT_TRUE(factory);
    zv::IZvPlugin* plugin = factory();
    EXPECT_EQ(std::string(plugin->name()), TAKEOVER_NAME);
    EXPECT_EQ(std::string(plugin->description()), TAKEOVER_DESCRIPTION);
    EXPECT_EQ(plugin->privateInterface(), nullptr);
    dlclose(handle);

    std::vector<QWidget*> windows = windowsOfClass(TAKEOVER_CLASS);
    ASSERT_EQ(windows.size(), 1u);
    QPointer<QWidget> window = windows.front();
    EXPECT_TRUE(window->isVisible());
    EXPECT_TRUE(window->windowTitle().startsWith("Zarvo Pro - SimMpx2"));
    auto* device = dynamic_cast<zv::IDevMpx*>(deviceOfType(ZV_DEVTYPE_MPX2));
    ASSERT_TRUE(device);
    EXPECT_TRUE(waitUntil([&] { return device->isAcquisitionRunning() && device->acqFrameCount() > 0; }, 10000));

    window->close();
    // The close ended the acquisition; the exit was posted, not run inside the close: the
    // window and the device are still there now (the exit closes the device).
    EXPECT_FALSE(device->isAcquisitionRunning());
    EXPECT_FALSE(window.isNull());
    EXPECT_TRUE(waitUntil([&] { return window.isNull(); }, 10000));
    exitCore();
    // Nothing of the unloaded library is left to run.
    spin(100);
}

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    if (!eqtest::makeTestDir())
        return 1;
    int result = 0;
    {
        QApplication app(argc, argv);
        ::testing::InitGoogleTest(&argc, argv);
        result = RUN_ALL_TESTS();
    }
    eqtest::removeTestDir();
    return result;
}
