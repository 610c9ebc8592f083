/*
 * Runs one core with a GUI and no plugins or devices for the whole test program, and gives the
 * tests frames with known pixels. main() makes the temporary directory first, since the
 * environment's SetUp() starts the core inside it; the directory is removed by the last callback.
 * patternFrame() and pixel() share the row-major layout, so a test can compare any pixel with
 * pattern().
 */
#include "qhost.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "coretestmain.h"
#include "gui.h"
#include "pluginhost.h"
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
    corehost::CoreIni ini;
    ini.fileDevice = false;
    ini.hwlibs = "hwlibs/none";
    ini.plugins = "plugins/none";
    ini.devMpx = false;
    return corehost::startCore(gDir, "quorlintest", ini, &gCore, [] {
        gGui = new ZarvoPro::GUI();
        gGui->initialize();
        zvSetGui(gGui);
    });
}

// A failed ASSERT in SetUp() keeps GoogleTest from running the tests, so they need not check
// core() for null. On the way down the core exits before the widgets go.
class CoreEnvironment : public ::testing::Environment {
public:
    void SetUp() override { ASSERT_EQ(startCore(), ""); }
    void TearDown() override
    {
        corehost::exitCore(&gCore);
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

// Values run from 1 to 30011, so they fit int16_t and are never zero. Row 1, column 2 gives 514 +
// 1 = 515; row 58, column 315 reaches 30011 and wraps to 1. The fixed 512 makes a value
// independent of the frame's side.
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
                // The half shows whether fractions survive: pixel (0, 0) is 1.5 here and 1 in the
                // integer types.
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
    return corehost::testMain(
        argc, argv,
        [] {
            qtest::gDir = corehost::makeTestDir("/tmp/quorlintest_XXXXXX");
            return !qtest::gDir.empty();
        },
        [] { ::testing::AddGlobalTestEnvironment(new qtest::CoreEnvironment); },
        [] { corehost::removeDir(qtest::gDir); });
}
