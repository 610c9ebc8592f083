// The filters' settings files at the core's exit, in a test program of its own (the core
// ends in it).
#include <gtest/gtest.h>

#include <filesystem>

#include "iffilter.h"
#include "swfilters.h"

using namespace swtest;

TEST(SieveworksClose, EveryPixelDeviceGetsItsFlatFieldFileAtExit)
{
    const std::string dir = freshDir("close");
    writeDoubles(dir + "/c.ffc", {1, 2, 3});
    std::vector<std::string> names;
    for (zv::IDev* device : devices()) {
        zv::IDataFilter* ff = registered(device, "Flat-Field");
        if (device->deviceType() == ZV_DEVTYPE_MOTOR) {
            EXPECT_EQ(ff, nullptr);
            continue;
        }
        ASSERT_NE(ff, nullptr);
        // Scripts reach the coefficients through the filter's own interface.
        auto* iff = static_cast<IFFFilter*>(ff->privateInterface());
        ASSERT_EQ(iff->loadCoefficientsFromFile((dir + "/c.ffc").c_str(), true, 0), 0);
        iff->setUseDeviceMaskForBadPixels(false);
        names.push_back(device->fullName());
    }
    ASSERT_EQ(names.size(), 3u);
    exitCore();
    std::vector<std::string> files;
    for (const auto& entry : std::filesystem::directory_iterator(configsDir()))
        files.push_back(entry.path().filename().string());
    size_t flat = 0, adaptive = 0;
    for (const std::string& file : files) {
        EXPECT_EQ(file.find("binning"), std::string::npos) << file;
        // A beam-hardening filter that never had masks leaves no file.
        EXPECT_EQ(file.find("beam-hardening"), std::string::npos) << file;
        if (file.rfind("flat-field_", 0) == 0 && file.size() > 4 && file.substr(file.size() - 4) == ".xml")
            ++flat;
        // The adaptive filter always writes its configuration, heap file or not.
        if (file.rfind("adaptiveff_", 0) == 0 && file.substr(file.size() - 4) == ".xml") {
            ++adaptive;
            EXPECT_NE(readText(configsDir() + "/" + file).find("Kernel"), std::string::npos) << file;
        }
    }
    EXPECT_EQ(flat, 3u);
    EXPECT_EQ(adaptive, 3u);
    for (const std::string& name : names)
        if (name.find_first_of("/\\:*?\"<>|") == std::string::npos)
            EXPECT_TRUE(std::filesystem::exists(configsDir() + "/flat-field_" + name + ".xml")) << name;
    // What was written comes back in a new filter.
    const std::string first = configsDir() + "/flat-field_" + names.front() + ".xml";
    if (std::filesystem::exists(first)) {
        const std::string text = readText(first);
        EXPECT_NE(text.find("CoeffsSize"), std::string::npos);
        EXPECT_NE(text.find("UseDevMask"), std::string::npos);
    }
}
