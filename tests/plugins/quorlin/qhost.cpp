#include "qhost.h"

#include <QApplication>

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "gui.h"
#include "zv/IDataMgr.h"
#include "zv/IMpxFrame.h"
#include "zvcore.h"

namespace qtest {

namespace {
std::string gDir;
int gFresh = 0;
zv::IZarvo* gCore = nullptr;
ZarvoPro::GUI* gGui = nullptr;

std::string startCore()
{
    std::filesystem::create_directories(gDir + "/configs");
    std::filesystem::create_directories(gDir + "/logs");
    if (chdir(gDir.c_str()) != 0)
        return "cannot enter " + gDir;
    std::ofstream ini(gDir + "/zarvo.ini");
    ini << "[Settings]\nLogRotateCount = 0\nLogStackTrace = false\nFileDevice = false\n"
        << "FileDeviceWhenNoDevs = false\nAppDataDir = " << gDir << "\nConfigsDir = " << gDir
        << "/configs\nLogsDir = " << gDir << "/logs\n[Hwlibs]\nHwlibs = hwlibs/none\n[Plugins]\nPlugins = plugins/none\n";
    ini.close();
    gGui = new ZarvoPro::GUI();
    gGui->initialize();
    zvSetGui(gGui);
    std::string program = "quorlintest", option = "-i", path = gDir + "/zarvo.ini";
    char* argv[] = {program.data(), option.data(), path.data(), nullptr};
    if (int started = zvInitialize(3, argv))
        return "core start " + std::to_string(started);
    gCore = zvGetZarvo();
    return gCore ? "" : "no core object";
}

class CoreEnvironment : public ::testing::Environment {
public:
    void SetUp() override { ASSERT_EQ(startCore(), ""); }
    void TearDown() override
    {
        if (gCore)
            zvExit(0);
        gCore = nullptr;
        if (gGui)
            gGui->destroyWidgets();
    }
};
} // namespace

zv::IZarvo* core() { return gCore; }
std::string configsDir() { return gDir + "/configs"; }

std::string freshDir()
{
    const std::string dir = gDir + "/case" + std::to_string(++gFresh);
    std::filesystem::create_directories(dir);
    return dir;
}

double pattern(uint32_t r, uint32_t c) { return double((r * 512 + c) % 30011 + 1); }

zv::IMpxFrame* patternFrame(uint8_t type, uint32_t side)
{
    zv::IMpxFrame* f = gCore->dataMgr()->createFrame(side, side, type);
    if (!f)
        return nullptr;
    for (uint32_t r = 0; r < side; ++r)
        for (uint32_t c = 0; c < side; ++c) {
            const size_t i = size_t(r) * side + c;
            const double v = pattern(r, c);
            switch (type) {
            case ZV_FRAMETYPE_I16:
                f->dataI16()[i] = int16_t(v);
                break;
            case ZV_FRAMETYPE_U32:
                f->dataU32()[i] = uint32_t(v);
                break;
            case ZV_FRAMETYPE_U64:
                f->dataU64()[i] = uint64_t(v);
                break;
            default:
                f->dataDouble()[i] = v + 0.5;
            }
        }
    return f;
}

double pixel(zv::IMpxFrame* f, uint32_t r, uint32_t c)
{
    const size_t i = size_t(r) * f->width() + c;
    switch (f->frameType()) {
    case ZV_FRAMETYPE_I16:
        return f->dataI16()[i];
    case ZV_FRAMETYPE_U32:
        return f->dataU32()[i];
    case ZV_FRAMETYPE_U64:
        return double(f->dataU64()[i]);
    default:
        return f->dataDouble()[i];
    }
}

} // namespace qtest

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    char pattern[] = "/tmp/quorlintest_XXXXXX";
    if (!mkdtemp(pattern))
        return 1;
    qtest::gDir = pattern;
    std::filesystem::create_directories(qtest::gDir + "/home");
    setenv("HOME", (qtest::gDir + "/home").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (qtest::gDir + "/home").c_str(), 1);
    int result = 0;
    {
        QApplication app(argc, argv);
        ::testing::InitGoogleTest(&argc, argv);
        ::testing::AddGlobalTestEnvironment(new qtest::CoreEnvironment);
        result = RUN_ALL_TESTS();
    }
    std::error_code ignored;
    std::filesystem::remove_all(qtest::gDir, ignored);
    return result;
}
