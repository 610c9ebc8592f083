// The three file forms of a DAC set: the ".dacs" text file (exact bytes, reading rules) and
// the ".mcf" and ".xml" configuration files, chosen by the end of the name.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dacs/mpx3dacs.h"
#include "dacs/tpx3dacs.h"
#include "fakedevice.h"
#include "logcapture.h"
#include "pixcfg/bpcfile.h"
#include "settings/McfFile.h"
#include "settings/SettingsXml.h"

using namespace dacstest;

namespace {

std::vector<uint16_t> valuesOf(zv::MpxDacs& set)
{
    return std::vector<uint16_t>(set.raw(), set.raw() + set.count());
}

} // namespace

TEST(DacsTextFile, WritesAChipHeaderAndOneLinePerDac)
{
    ScratchDir dir;
    zv::BpcFile file;
    const std::vector<std::string> names = {"A", "B"};
    // Five values make two whole chips; the fifth has no chip.
    const uint16_t values[] = {1, 2, 3, 65535, 5};
    ASSERT_EQ(file.saveDacs(dir.file("two.dacs").c_str(), values, 5, names), 0);
    EXPECT_EQ(readFile(dir.file("two.dacs")), "[Chip0]\nA:1\nB:2\n[Chip1]\nA:3\nB:65535\n");

    // Without names no chip count exists: refused before the file is made.
    EXPECT_EQ(file.saveDacs(dir.file("none.dacs").c_str(), values, 5, {}), -3);
    EXPECT_FALSE(std::filesystem::exists(dir.file("none.dacs")));
    EXPECT_EQ(file.saveDacs(dir.file("no/such/dir.dacs").c_str(), values, 5, names), -1);
    EXPECT_EQ(file.lastError(), "Cannot open file " + dir.file("no/such/dir.dacs") + " (No such file or directory)");

    // A Timepix3 set in its default state.
    FakeTpx3 device(1);
    zv::Tpx3Dacs set(&device);
    ASSERT_EQ(set.iface()->saveToFile(dir.file("tpx3.dacs").c_str()), 0);
    EXPECT_EQ(readFile(dir.file("tpx3.dacs")),
              "[Chip0]\nPreampOn:128\nPreampOff:8\nNCas:128\nIkrum:15\nFbk:128\nThreshold:1552\nTHLFine:432\n"
              "THLCoarse:7\nDiscS1On:128\nDiscS1Off:8\nDiscS2On:128\nDiscS2Off:8\nPixelDac:128\nTpBuffIn:128\n"
              "TpBuffOut:128\nTpCoarse:128\nTpFine:256\nCpPll:128\nPllVCntrl:128\n");
}

TEST(DacsTextFile, ReaderTakesTheValuesInFileOrder)
{
    ScratchDir dir;
    struct Case {
        const char* text;
        uint32_t capacity;
        int rc;
        std::vector<uint16_t> expected; // the buffer afterwards, 7 where nothing was stored
        bool lastValueEnded = true;     // whether the last line holding a value has its line end
    };
    const std::vector<Case> cases = {
        {"[Chip0]\nA:1\nB:2\n[Chip1]\nA:3\n", 4, 0, {1, 2, 3, 7}},
        {"A:abc\nB: 42xyz\n", 2, 0, {128, 42}},
        {"\nx\n:\nA:5\n", 2, 0, {5, 7}},
        {"A:1:2\n", 1, 0, {1}},
        {"  A:9 \r\n", 1, 0, {9}},
        {"[A:1]\nNoColon\nB:3", 2, 0, {3, 7}, false},
        {"A:\n", 1, 0, {128}},
        {"A:70000\nB:-1\n", 2, 0, {4464, 65535}},
        {"A:1\nB:2\nC:3\n", 2, -2, {7, 7}},
        {"", 2, 0, {7, 7}},
        // Only the last value line counts: lines after it without values do not.
        {"A:1\nB:10", 2, 0, {1, 10}, false},
        {"A:1\nB:10\r", 2, 0, {1, 10}, false},
        {"A:1\nB:10\n\n  ", 2, 0, {1, 10}},
        {"A:1\nB:10\n[Chip1]", 2, 0, {1, 10}},
    };
    const std::string path = dir.file("in.dacs");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        writeFile(path, c.text);
        std::vector<uint16_t> buffer(c.capacity, 7);
        zv::BpcFile file;
        bool ended = !c.lastValueEnded;
        EXPECT_EQ(file.loadDacs(path.c_str(), buffer.data(), c.capacity, nullptr, &ended), c.rc);
        EXPECT_EQ(buffer, c.expected);
        if (c.rc == 0) {
            EXPECT_EQ(ended, c.lastValueEnded);
        }
        if (c.rc == -2) {
            EXPECT_EQ(file.lastError(), "Buffer too small (2 < 3)");
        }
    }
    zv::BpcFile file;
    uint16_t one = 0;
    EXPECT_EQ(file.loadDacs(dir.file("missing.dacs").c_str(), &one, 1), -1);
    EXPECT_EQ(file.lastError(), "Cannot open file " + dir.file("missing.dacs"));
}

TEST(DacsFiles, TextFormIsChosenByTheEndOfTheNameInAnyCase)
{
    ScratchDir dir;
    FakeTpx3 device(2);
    zv::Tpx3Dacs set(&device);
    zv::IMpxDacs* dacs = set.iface();
    ASSERT_EQ(dacs->setToDevice(), 0);
    device.writes.clear();

    std::string text;
    for (int i = 0; i < 38; ++i)
        text += "D:" + std::to_string(i == 5 || i == 24 ? 600 : i % 8) + "\n";
    writeFile(dir.file("SET.DACS"), text);
    ASSERT_EQ(dacs->loadFromFile(dir.file("SET.DACS").c_str()), 0);
    EXPECT_EQ(dacs->dac(ZV_TPX3_VTHRESHOLD, 0), 600);
    EXPECT_EQ(dacs->dac(ZV_TPX3_IBIAS_PREAMP_OFF, 1), 4); // value 20 of the file
    EXPECT_FALSE(device.writes.empty());
    const std::vector<uint16_t> loaded = valuesOf(set);

    // Round trip through a new file.
    ASSERT_EQ(dacs->saveToFile(dir.file("again.dacs").c_str()), 0);
    FakeTpx3 otherDevice(2);
    zv::Tpx3Dacs other(&otherDevice);
    ASSERT_EQ(other.iface()->loadFromFile(dir.file("again.dacs").c_str()), 0);
    EXPECT_EQ(valuesOf(other), loaded);

    // Failures change nothing and write nothing.
    device.writes.clear();
    device.errors.clear();
    const std::string txt = dir.file("set.txt");
    writeFile(txt, text);
    EXPECT_EQ(dacs->loadFromFile(txt.c_str()), ZV_ERR_INVALID_ARG);
    EXPECT_EQ(device.lastError(), "Unknown file type (" + txt + ")");
    EXPECT_EQ(dacs->saveToFile(dir.file("set.dac").c_str()), ZV_ERR_INVALID_ARG);
    EXPECT_EQ(device.lastError(), "Unknown file type (" + dir.file("set.dac") + ")");

    const std::string missing = dir.file("missing.dacs");
    EXPECT_EQ(dacs->loadFromFile(missing.c_str()), ZV_ERR_READ_FILE);
    EXPECT_EQ(device.lastError(), "Cannot read dacs from file " + missing + " (Cannot open file " + missing + ")");

    // A file cut inside its very last value still has every line; its missing line end
    // (every line the program writes has one) tells it from a whole file.
    for (const std::string& cut : {text.substr(0, text.size() - 1), text.substr(0, text.size() - 2)}) {
        SCOPED_TRACE(cut.substr(cut.size() - 6));
        writeFile(dir.file("cut.dacs"), cut);
        EXPECT_EQ(dacs->loadFromFile(dir.file("cut.dacs").c_str()), ZV_ERR_READ_FILE);
        EXPECT_EQ(device.lastError(), "Cannot read dacs from file " + dir.file("cut.dacs") +
                                          " (its last value has no line end: the file is cut off)");
    }
    // Line ends of another system, and blank lines after the last value, are whole files.
    std::string crlf;
    for (char ch : text)
        crlf += ch == '\n' ? std::string("\r\n") : std::string(1, ch);
    writeFile(dir.file("crlf.dacs"), crlf + "\r\n  ");
    FakeTpx3 crlfDevice(2);
    zv::Tpx3Dacs crlfSet(&crlfDevice);
    ASSERT_EQ(crlfSet.iface()->loadFromFile(dir.file("crlf.dacs").c_str()), 0);
    EXPECT_EQ(valuesOf(crlfSet), loaded);

    writeFile(dir.file("long.dacs"), text + "D:1\n");
    EXPECT_EQ(dacs->loadFromFile(dir.file("long.dacs").c_str()), ZV_ERR_READ_FILE);
    EXPECT_EQ(device.lastError(),
              "Cannot read dacs from file " + dir.file("long.dacs") + " (Buffer too small (38 < 39))");

    EXPECT_EQ(dacs->saveToFile(dir.file("no/dir.dacs").c_str()), ZV_ERR_READ_FILE);
    EXPECT_EQ(device.lastError(), "Cannot write dacs to file " + dir.file("no/dir.dacs") + " (Cannot open file " +
                                      dir.file("no/dir.dacs") + " (No such file or directory))");
    EXPECT_EQ(valuesOf(set), loaded);
    EXPECT_TRUE(device.writes.empty());
}

TEST(DacsFiles, ConfigurationFilesKeepTheValuesUnderTheChipIds)
{
    ScratchDir dir;
    FakeMpx3 device(2);
    zv::Mpx3Dacs set(&device, 0);
    zv::IMpxDacs* dacs = set.iface();
    ASSERT_EQ(dacs->setDac(ZV_MPX3_PREAMP, 0, 11), 0);
    ASSERT_EQ(dacs->setDac(ZV_MPX3_TP_REFB, 1, 222), 0);
    const std::vector<uint16_t> saved = valuesOf(set);

    // Saving needs an existing file, whose other items stay.
    const std::string mcf = dir.file("dev.mcf");
    const std::string xml = dir.file("dev.xml");
    EXPECT_EQ(dacs->saveToFile(mcf.c_str()), ZV_ERR_READ_FILE);
    EXPECT_EQ(device.lastError(), "Cannot read dacs from mcf file " + mcf);
    EXPECT_EQ(dacs->saveToFile(xml.c_str()), ZV_ERR_READ_FILE);
    EXPECT_EQ(device.lastError().rfind("Cannot read dacs from xml file " + xml + " (", 0), 0u);
    {
        zv::McfFile file;
        ASSERT_EQ(file.setInt("Other", "keep", 5), 0);
        ASSERT_EQ(file.saveToFile(mcf.c_str()), 0);
        zv::SettingsXml settings(xml.c_str());
        settings.setInt("Other", "keep", 5);
        ASSERT_EQ(settings.save(), 0);
    }
    ASSERT_EQ(dacs->saveToFile(mcf.c_str()), 0);
    ASSERT_EQ(dacs->saveToFile(xml.c_str()), 0);
    zv::McfFile written;
    ASSERT_EQ(written.loadFromFile(mcf.c_str()), 0);
    EXPECT_EQ(written.getInt("Other", "keep", 0), 5);
    EXPECT_EQ(written.getInt(device.ids[0].c_str(), "Preamp", 0), 11);
    EXPECT_EQ(written.getInt(device.ids[1].c_str(), "TPRefB", 0), 222);

    for (const std::string& path : {mcf, xml}) {
        SCOPED_TRACE(path);
        FakeMpx3 otherDevice(2);
        zv::Mpx3Dacs other(&otherDevice, 0);
        ASSERT_EQ(other.iface()->loadFromFile(path.c_str()), 0);
        EXPECT_EQ(valuesOf(other), saved);
        EXPECT_EQ(otherDevice.writes.size(), 1u);
    }

    // An item missing from the file gives the DAC's default.
    ASSERT_EQ(written.removeItem(device.ids[0].c_str(), "Preamp"), 0);
    ASSERT_EQ(written.saveToFile(mcf.c_str()), 0);
    ASSERT_EQ(dacs->loadFromFile(mcf.c_str()), 0);
    EXPECT_EQ(dacs->dac(ZV_MPX3_PREAMP, 0), 100);
    EXPECT_EQ(dacs->dac(ZV_MPX3_TP_REFB, 1), 222);

    // Unreadable files change nothing.
    const std::vector<uint16_t> before = valuesOf(set);
    writeFile(dir.file("bad.xml"), "<xml><unclosed>");
    EXPECT_EQ(dacs->loadFromFile(dir.file("bad.xml").c_str()), ZV_ERR_READ_FILE);
    writeFile(dir.file("bad.mcf"), "not an mcf file\n");
    EXPECT_EQ(dacs->loadFromFile(dir.file("bad.mcf").c_str()), ZV_ERR_READ_FILE);
    EXPECT_EQ(device.lastError(), "Cannot read dacs from mcf file " + dir.file("bad.mcf"));
    EXPECT_EQ(valuesOf(set), before);

    // A copy has no chip IDs to name the sections; the text form needs none.
    zv::Mpx3Dacs copy(nullptr, set, 0);
    logcapture::clear();
    EXPECT_EQ(copy.iface()->loadFromFile(mcf.c_str()), ZV_ERR_NOT_SUPPORTED);
    EXPECT_EQ(copy.iface()->saveToFile(xml.c_str()), ZV_ERR_NOT_SUPPORTED);
    EXPECT_EQ(logcapture::last(), "Cannot write dacs to xml file: the dacs have no device to name the chip sections");
    ASSERT_EQ(copy.iface()->saveToFile(dir.file("copy.dacs").c_str()), 0);
    ASSERT_EQ(copy.iface()->loadFromFile(dir.file("copy.dacs").c_str()), 0);
    EXPECT_EQ(valuesOf(copy), before);
}
