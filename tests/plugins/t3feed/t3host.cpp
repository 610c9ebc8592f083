/*
 * Runs one core for the whole test program and builds raw pixel files byte by byte. The callbacks
 * in main fill gDir, register the environment that starts and ends the core, and remove the
 * folder. gDir has to be set before startCore and freshDir use it, and core() gives null until
 * startCore has filled gCore. The byte helpers nest: a test passes toaCode and totCode results to
 * pixelPacket, may widen that packet, and joins everything behind a header with cat.
 */
#include "t3host.h"

#include <filesystem>
#include <fstream>
#include <sstream>

#include "coretestmain.h"
#include "gui.h"
#include "zvcore.h"

namespace t3test {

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
    ini.plugins = ZV_T3FEED_PLUGIN;
    ini.devMpx = false;
    return corehost::startCore(gDir, "t3test", ini, &gCore, [] {
        gGui = new ZarvoPro::GUI();
        gGui->initialize();
        zvSetGui(gGui);
    });
}

class CoreEnvironment : public ::testing::Environment {
public:
    // An empty string from startCore means success; other text fails the set-up and is shown as
    // the reason.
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

std::string freshDir()
{
    // The counter makes each call's folder new, so one test may call this once per case.
    const std::string dir = gDir + "/case" + std::to_string(++gFresh);
    std::filesystem::create_directories(dir);
    return dir;
}

Bytes header(uint8_t layout, uint8_t colShift, const char* tag)
{
    Bytes h(16, 0);
    h[0] = 0xDA;
    h[1] = layout;
    h[2] = 0x01;
    for (int i = 0; i < 4 && tag[i]; ++i)
        h[3 + i] = uint8_t(tag[i]);
    h[7] = colShift;
    return h;
}

Bytes pixelPacket(uint32_t column, uint32_t row, uint32_t toa, uint32_t tot, uint32_t ftoa)
{
    // Column 10, row 7 gives d = 5, s = 1, p = 3. Column and row must be below 256, or their bits
    // run into neighbouring fields.
    const uint32_t d = column >> 1, s = row >> 2, p = (column & 1) << 2 | (row & 3);
    return {uint8_t(0xB0 | (d >> 3)), uint8_t((d & 7) << 5 | (s >> 1)), uint8_t((s & 1) << 7 | p << 4 | ((toa >> 10) & 0xF)),
            uint8_t(toa >> 2), uint8_t((toa & 3) << 6 | ((tot >> 4) & 0x3F)), uint8_t((tot & 0xF) << 4 | (ftoa & 0xF))};
}

uint32_t toaCode(uint32_t toa) { return toa ^ (toa >> 1); }

uint32_t totCode(uint32_t tot)
{
    // One step gives 0x3FE and five give 0x3E0.
    uint32_t state = 0x3FF;
    for (uint32_t i = 0; i < tot; ++i)
        state = ((state << 1) | (((state >> 9) ^ (state >> 6)) & 1u)) & 0x3FF;
    return state;
}

Bytes timePacket(uint16_t w) { return {0xAA, 0xBB, 0xCC, 0x00, uint8_t(w >> 8), uint8_t(w)}; }

Bytes widePacket(const Bytes& pixel, uint16_t coarse)
{
    Bytes b = pixel;
    b.push_back(uint8_t(coarse >> 8));
    b.push_back(uint8_t(coarse));
    return b;
}

Bytes cat(std::initializer_list<Bytes> parts)
{
    Bytes all;
    for (const Bytes& p : parts)
        all.insert(all.end(), p.begin(), p.end());
    return all;
}

void writeFile(const std::string& path, const Bytes& bytes)
{
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

std::string readFile(const std::string& path)
{
    // A file that cannot be opened reads as an empty string.
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

} // namespace t3test

int main(int argc, char** argv)
{
    return corehost::testMain(
        argc, argv,
        [] {
            t3test::gDir = corehost::makeTestDir("/tmp/t3test_XXXXXX");
            return !t3test::gDir.empty();
        },
        [] { ::testing::AddGlobalTestEnvironment(new t3test::CoreEnvironment); },
        [] { corehost::removeDir(t3test::gDir); });
}
