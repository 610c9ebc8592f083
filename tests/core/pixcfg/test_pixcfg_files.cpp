// Files, settings stores, copies and defaults of the pixel configurations.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "pixcfg/bpcfile.h"
#include "settings/McfFile.h"
#include "settings/SettingsBin.h"
#include "settings/SettingsMcf.h"
#include "settings/SettingsMem.h"
#include "settings/SettingsXml.h"
#include "pixcfg_test_util.h"
#include "zverrors.h"

using namespace pixtest;

namespace {

constexpr uint32_t kChip = 65536;

// Records that differ from pixel to pixel and from the family default.
std::vector<uint8_t> pattern(uint64_t bytes, uint32_t seed)
{
    std::vector<uint8_t> data(bytes);
    uint32_t x = seed * 2654435761u + 1;
    for (auto& b : data) {
        x = x * 1103515245u + 12345u;
        b = static_cast<uint8_t>(x >> 16);
    }
    return data;
}

std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> result;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        result.push_back(line);
    return result;
}

std::string repeatLine(const std::string& number, uint32_t count)
{
    std::string line;
    for (uint32_t i = 0; i < count; ++i)
        line += number + (i + 1 < count ? " " : "");
    return line;
}

class PixCfgFiles : public TempDir {};

} // namespace

TEST_F(PixCfgFiles, TimepixBpcBytes)
{
    auto layout = makeLayout(1, 1);
    FakeOwner owner;
    CfgPtr cfg = families()[0].make(&owner, chipIds(1), 256, 256, layout.get());
    ASSERT_EQ(cfg->mask(5, true), 0);
    ASSERT_EQ(cfg->setThl(7, 9), 0);
    const std::string file = path("one.bpc");
    ASSERT_EQ(cfg->saveToFile(file.c_str(), 0), 0);
    EXPECT_EQ(owner.writes, 2); // the save itself writes nothing to the device

    std::string expected(kChip, '\x3F');
    expected[5] = '\x3E';
    expected[7] = '\x27';
    EXPECT_EQ(readFile(file), expected);
}

TEST_F(PixCfgFiles, Timepix3BpcBytes)
{
    auto layout = makeLayout(1, 1);
    CfgPtr cfg = families()[3].make(nullptr, chipIds(1), 256, 256, layout.get());
    ASSERT_EQ(cfg->mask(3, true), 0);
    ASSERT_EQ(cfg->setTestBit(4, true), 0);
    ASSERT_EQ(cfg->setThl(6, 0x0B), 0);
    ASSERT_EQ(cfg->mask(8, true), 0);
    ASSERT_EQ(cfg->setTestBit(8, true), 0);
    ASSERT_EQ(cfg->setThl(8, 15), 0);
    const std::string file = path("tpx3.BPC");
    ASSERT_EQ(cfg->saveToFile(file.c_str(), 0), 0);

    std::string expected(kChip, '\0');
    expected[3] = '\x01';
    expected[4] = '\x20';
    expected[6] = '\x16';
    expected[8] = '\x3F';
    EXPECT_EQ(readFile(file), expected);
}

TEST_F(PixCfgFiles, Medipix3DefaultBpcBytes)
{
    auto layout = makeLayout(1, 1);
    CfgPtr cfg = families()[2].make(nullptr, chipIds(1), 256, 256, layout.get());
    const std::string file = path("mpx3.bpc");
    ASSERT_EQ(cfg->saveToFile(file.c_str(), 0), 0);
    std::string expected;
    for (uint32_t i = 0; i < kChip; ++i)
        expected += std::string("\x7B\x0F", 2);
    EXPECT_EQ(readFile(file), expected);
}

TEST_F(PixCfgFiles, TextMatrixLineByLine)
{
    auto layout = makeLayout(1, 1);
    CfgPtr tpx = families()[0].make(nullptr, chipIds(1), 256, 256, layout.get());
    ASSERT_EQ(tpx->mask(1, true), 0);
    const std::string maskFile = path("mask.txt");
    ASSERT_EQ(tpx->saveToFile(maskFile.c_str(), ZV_PIXCFG_MASK), 0);
    std::vector<std::string> text = lines(readFile(maskFile));
    ASSERT_EQ(text.size(), 256u);
    EXPECT_EQ(text[0], "1 0 " + repeatLine("1", 254));
    for (size_t i = 1; i < text.size(); ++i)
        ASSERT_EQ(text[i], repeatLine("1", 256)) << i;
    EXPECT_EQ(readFile(maskFile).back(), '\n');

    const std::string allFile = path("all.txt");
    ASSERT_EQ(tpx->saveToFile(allFile.c_str(), ZV_PIXCFG_ALL), 0);
    text = lines(readFile(allFile));
    EXPECT_EQ(text[0], "63 62 " + repeatLine("63", 254));

    // Medipix3 whole records are 16-bit numbers; the threshold kind is 5 bits.
    CfgPtr mpx3 = families()[2].make(nullptr, chipIds(1), 256, 256, layout.get());
    ASSERT_EQ(mpx3->setThl(0, 31), 0);
    dynamic_cast<zv::Mpx3PixCfg*>(mpx3.get())->setThh(1, 31);
    const std::string wordFile = path("words.txt");
    ASSERT_EQ(mpx3->saveToFile(wordFile.c_str(), ZV_PIXCFG_ALL), 0);
    text = lines(readFile(wordFile));
    ASSERT_EQ(text.size(), 256u);
    EXPECT_EQ(text[0], "4091 8059 " + repeatLine("3963", 254));
    const std::string thlFile = path("thl.txt");
    ASSERT_EQ(mpx3->saveToFile(thlFile.c_str(), ZV_PIXCFG_THL), 0);
    EXPECT_EQ(lines(readFile(thlFile))[0], "31 " + repeatLine("15", 255));
    const std::string thhFile = path("thh.txt");
    ASSERT_EQ(mpx3->saveToFile(thhFile.c_str(), ZV_PIXCFG_THH), 0);
    EXPECT_EQ(lines(readFile(thhFile))[0], "15 31 " + repeatLine("15", 254));

    // A family without the kind writes zeros, never stale memory.
    const std::string gainFile = path("gain.txt");
    ASSERT_EQ(tpx->saveToFile(gainFile.c_str(), ZV_PIXCFG_GAIN), 0);
    EXPECT_EQ(lines(readFile(gainFile))[7], repeatLine("0", 256));
}

TEST_F(PixCfgFiles, TextMatrixFollowsTheImageOrder)
{
    auto layout = makeLayout(2, 2, {3, 1, 0, 2}, {2, 0, 1, 3});
    CfgPtr cfg = families()[4].make(nullptr, chipIds(4), 512, 512, layout.get());
    const std::vector<uint8_t> values = pattern(4 * kChip, 3);
    families()[4].setBits(cfg.get(), ZV_PIXCFG_ALL, values.data());
    const std::string file = path("quad.txt");
    ASSERT_EQ(cfg->saveToFile(file.c_str(), ZV_PIXCFG_THL), 0);
    std::vector<std::string> text = lines(readFile(file));
    ASSERT_EQ(text.size(), 512u);
    std::istringstream row(text[300]);
    for (uint32_t x = 0; x < 512; ++x) {
        unsigned number = 999;
        row >> number;
        ASSERT_EQ(number, cfg->thl(300 * 512 + x)) << x;
    }
}

TEST_F(PixCfgFiles, EveryFormRoundTripsInEveryFamily)
{
    auto layout = makeLayout(2, 1, {1, 0}, {2, 1});
    for (const Family& f : families()) {
        for (const char* form : {".bpc", ".txt", ".mcf", ".xml", "mem", "xmlstore", "mcfstore", "bin"}) {
            SCOPED_TRACE(std::string(f.name) + " " + form);
            CfgPtr source = f.make(nullptr, chipIds(2), 512, 256, layout.get());
            const std::vector<uint8_t> records = pattern(source->byteSize(), 7);
            std::memcpy(source->raw(), records.data(), records.size());
            FakeOwner owner;
            CfgPtr target = f.make(&owner, chipIds(2), 512, 256, layout.get());

            const std::string name = form[0] == '.' ? path(std::string("cfg") + form) : std::string();
            int rc = -1;
            if (!name.empty()) {
                ASSERT_EQ(source->saveToFile(name.c_str(), ZV_PIXCFG_ALL), 0);
                rc = target->loadFromFile(name.c_str(), ZV_PIXCFG_ALL);
            } else {
                std::unique_ptr<zv::ISettings, void (*)(zv::ISettings*)> store(nullptr, [](zv::ISettings* s) { s->destroy(); });
                if (std::string(form) == "mem")
                    store.reset(new zv::SettingsMem(""));
                else if (std::string(form) == "xmlstore")
                    store.reset(new zv::SettingsXml(""));
                else if (std::string(form) == "mcfstore")
                    store.reset(new zv::SettingsMcf(path("store.mcf").c_str()));
                else
                    store.reset(new zv::SettingsBin(""));
                ASSERT_EQ(source->saveToSettings(store.get()), 0);
                rc = target->loadFromSettings(store.get());
            }
            EXPECT_EQ(rc, 0);
            EXPECT_EQ(recordsOf(target.get()), records);
            EXPECT_EQ(owner.writes, 1);
            EXPECT_EQ(owner.written, records);
            EXPECT_TRUE(owner.errors.empty());
        }
    }
}

TEST_F(PixCfgFiles, TextFormOfEachKindRoundTrips)
{
    struct Case {
        size_t family;
        uint32_t kind;
    };
    const Case cases[] = {{0, ZV_PIXCFG_MASK}, {0, ZV_PIXCFG_TEST}, {0, ZV_PIXCFG_THL}, {0, ZV_PIXCFG_TPXMODE},
                          {1, ZV_PIXCFG_THH},  {2, ZV_PIXCFG_THH},  {2, ZV_PIXCFG_THL},  {3, ZV_PIXCFG_TEST},
                          {4, ZV_PIXCFG_THL}};
    auto layout = makeLayout(1, 1);
    for (const Case& c : cases) {
        const Family f = families()[c.family];
        SCOPED_TRACE(std::string(f.name) + " kind " + std::to_string(c.kind));
        CfgPtr source = f.make(nullptr, chipIds(1), 256, 256, layout.get());
        const std::vector<uint8_t> records = pattern(source->byteSize(), c.kind);
        std::memcpy(source->raw(), records.data(), records.size());
        CfgPtr target = f.make(nullptr, chipIds(1), 256, 256, layout.get());
        const std::string file = path("kind.txt");
        ASSERT_EQ(source->saveToFile(file.c_str(), c.kind), 0);
        ASSERT_EQ(target->loadFromFile(file.c_str(), c.kind), 0);
        std::vector<uint8_t> a(65536), b(65536);
        f.getBits(source.get(), c.kind, a.data());
        f.getBits(target.get(), c.kind, b.data());
        EXPECT_EQ(a, b);
        EXPECT_NE(recordsOf(target.get()), records); // only the one field travelled
    }
}

TEST_F(PixCfgFiles, BpcLoadsWholeChipsOnly)
{
    auto quadLayout = makeLayout(2, 2);
    auto oneLayout = makeLayout(1, 1);
    const std::string single = path("single.bpc");
    writeFile(single, std::string(kChip, '\x05'));

    // One chip into a quad: the first chip's records only, and one write.
    FakeOwner owner;
    CfgPtr quad = families()[0].make(&owner, chipIds(4), 512, 512, quadLayout.get());
    ASSERT_EQ(quad->loadFromFile(single.c_str(), 0), 0);
    std::vector<uint8_t> expected(4 * kChip, 0x3F);
    std::fill(expected.begin(), expected.begin() + kChip, 0x05);
    EXPECT_EQ(recordsOf(quad.get()), expected);
    EXPECT_EQ(owner.writes, 1);

    struct Case {
        const char* name;
        std::string bytes;
        bool quad;
        std::string reason;
    };
    const std::string file = path("bad.bpc");
    const Case cases[] = {
        {"one byte too long", std::string(kChip + 1, '\x01'), false, "Buffer too small (65536 < 65537)"},
        {"empty", std::string(), false, "File \"" + file + "\" is empty"},
        {"truncated", std::string(1000, '\x01'), false,
         "File \"" + file + "\" size (1000) is not a whole number of chip configurations (65536 bytes each)"},
        {"chip and a part", std::string(kChip + 1000, '\x01'), true,
         "File \"" + file + "\" size (66536) is not a whole number of chip configurations (65536 bytes each)"},
        {"too many chips", std::string(5 * kChip, '\x01'), true, "Buffer too small (262144 < 327680)"},
        {"missing", "", false, "File \"" + file + "\" does not exists"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(file);
        if (std::string(c.name) != "missing")
            writeFile(file, c.bytes);
        FakeOwner badOwner;
        CfgPtr cfg = c.quad ? families()[0].make(&badOwner, chipIds(4), 512, 512, quadLayout.get())
                            : families()[0].make(&badOwner, chipIds(1), 256, 256, oneLayout.get());
        const std::vector<uint8_t> before = recordsOf(cfg.get());
        EXPECT_EQ(cfg->loadFromFile(file.c_str(), 0), ZV_ERR_READ_FILE);
        EXPECT_EQ(badOwner.lastError(), "Cannot read picfg from file " + file + " (" + c.reason + ")");
        EXPECT_EQ(recordsOf(cfg.get()), before);
        EXPECT_EQ(badOwner.writes, 0);
    }

    // A Medipix3 chip is twice as long.
    CfgPtr mpx3 = families()[2].make(nullptr, chipIds(2), 512, 256, quadLayout.get());
    writeFile(file, std::string(2 * kChip, '\x11'));
    EXPECT_EQ(mpx3->loadFromFile(file.c_str(), 0), 0);
    writeFile(file, std::string(kChip, '\x11'));
    EXPECT_EQ(mpx3->loadFromFile(file.c_str(), 0), ZV_ERR_READ_FILE);

    // A configuration smaller than a chip takes a file of exactly its size.
    CfgPtr tiny = families()[3].make(nullptr, chipIds(1), 16, 16, nullptr);
    writeFile(file, std::string(256, '\x02'));
    EXPECT_EQ(tiny->loadFromFile(file.c_str(), 0), 0);
    EXPECT_EQ(tiny->thl(255), 1);

    // Writing fails where the file cannot be made.
    const std::string nowhere = path("no/such/dir/x.bpc");
    EXPECT_EQ(quad->saveToFile(nowhere.c_str(), 0), ZV_ERR_READ_FILE);
    EXPECT_EQ(owner.lastError(), "Cannot write picfg to file " + nowhere + " (Cannot open file " + nowhere + " (No such file or directory))");
}

TEST_F(PixCfgFiles, BpcFileCodes)
{
    zv::BpcFile bpc;
    unsigned char buffer[8] = {9, 9, 9, 9, 9, 9, 9, 9};
    const std::string file = path("raw.bpc");
    EXPECT_EQ(bpc.save(file.c_str(), buffer, 4), 0);
    EXPECT_EQ(bpc.load(file.c_str(), buffer, 3), -3);
    EXPECT_EQ(bpc.lastError(), "Buffer too small (3 < 4)");
    EXPECT_EQ(bpc.load(file.c_str(), buffer, 8, 3), -7);
    EXPECT_EQ(bpc.load(file.c_str(), buffer, 8, 2), 0);
    EXPECT_EQ(bpc.load(path("none.bpc").c_str(), buffer, 8), -1);
    EXPECT_EQ(bpc.save(nullptr, buffer, 4), -1);
    EXPECT_EQ(bpc.lastError(), "Cannot open file ");
}

TEST_F(PixCfgFiles, TextLoadNeedsANumberForEveryPixel)
{
    auto layout = makeLayout(1, 1);
    FakeOwner owner;
    CfgPtr cfg = families()[0].make(&owner, chipIds(1), 256, 256, layout.get());
    const std::vector<uint8_t> before = recordsOf(cfg.get());
    const std::string file = path("short.txt");
    writeFile(file, repeatLine("0", 65535));
    EXPECT_EQ(cfg->loadFromFile(file.c_str(), ZV_PIXCFG_MASK), ZV_ERR_READ_FILE);
    EXPECT_EQ(owner.lastError(), "Cannot read picfg from file " + file);
    writeFile(file, "1 2 x 4");
    EXPECT_EQ(cfg->loadFromFile(file.c_str(), ZV_PIXCFG_MASK), ZV_ERR_READ_FILE);
    EXPECT_EQ(cfg->loadFromFile(path("missing.txt").c_str(), ZV_PIXCFG_MASK), ZV_ERR_READ_FILE);
    EXPECT_EQ(recordsOf(cfg.get()), before);
    EXPECT_EQ(owner.writes, 0);

    // Numbers keep their low 8 bits; numbers past the pixel count are ignored.
    writeFile(file, "300\n" + repeatLine("63", 65535) + "\n1 2 3");
    ASSERT_EQ(cfg->loadFromFile(file.c_str(), ZV_PIXCFG_ALL), 0);
    EXPECT_EQ(cfg->rawConst()[0], 44);
    EXPECT_EQ(cfg->rawConst()[1], 63);
    EXPECT_EQ(owner.writes, 1);
}

TEST_F(PixCfgFiles, McfFilesKeepOtherItemsAndReportMissingChips)
{
    auto layout = makeLayout(2, 1);
    CfgPtr source = families()[3].make(nullptr, chipIds(2), 512, 256, layout.get());
    const std::vector<uint8_t> records = pattern(2 * kChip, 11);
    std::memcpy(source->raw(), records.data(), records.size());

    const std::string file = path("dev.mcf");
    {
        zv::McfFile other;
        ASSERT_EQ(other.setString("Other", "Owner", "bias"), 0);
        ASSERT_EQ(other.saveToFile(file.c_str()), 0);
    }
    ASSERT_EQ(source->saveToFile(file.c_str(), 0), 0);
    const std::string once = readFile(file);
    ASSERT_EQ(source->saveToFile(file.c_str(), 0), 0);
    EXPECT_EQ(readFile(file), once);
    zv::McfFile check;
    ASSERT_EQ(check.loadFromFile(file.c_str()), 0);
    EXPECT_EQ(check.getString("Other", "Owner", ""), "bias");
    zv::McfItem* item = check.getItem("W1-K01", "BinaryPixelCfg");
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(item->description, "Binary Pixel Configuration");
    EXPECT_EQ(item->type, DT_BYTE);
    EXPECT_EQ(item->size, kChip);

    // Chip 1's item missing: nothing of the file is taken, not even chip 0, and nothing
    // reaches the device; the caller learns which chip was missing.
    ASSERT_EQ(check.removeItem("W1-K01", "BinaryPixelCfg"), 0);
    const std::string partial = path("partial.mcf");
    ASSERT_EQ(check.saveToFile(partial.c_str()), 0);
    FakeOwner owner;
    CfgPtr target = families()[3].make(&owner, chipIds(2), 512, 256, layout.get());
    const std::vector<uint8_t> before = recordsOf(target.get());
    EXPECT_EQ(target->loadFromFile(partial.c_str(), 0), ZV_ERR_READ_FILE);
    EXPECT_EQ(owner.lastError(), "Could not read pixcfg for chip W1-K01 in file " + partial);
    EXPECT_EQ(owner.writes, 0);
    EXPECT_EQ(recordsOf(target.get()), before);

    // An item longer than the chip is refused the same way.
    ASSERT_EQ(check.addItem("W1-K01", "BinaryPixelCfg", "Binary Pixel Configuration", DT_BYTE,
                            std::vector<uint8_t>(kChip + 1).data(), kChip + 1), 0);
    ASSERT_EQ(check.saveToFile(partial.c_str()), 0);
    EXPECT_EQ(target->loadFromFile(partial.c_str(), 0), ZV_ERR_READ_FILE);
    EXPECT_EQ(owner.lastError(), "Could not read pixcfg for chip W1-K01 in file " + partial);

    EXPECT_EQ(target->loadFromFile(path("none.mcf").c_str(), 0), ZV_ERR_READ_FILE);
    EXPECT_EQ(owner.lastError(), "Cannot read pixcfg from file " + path("none.mcf"));

    // Without chip IDs no item is read or written, and the load still reaches the device.
    CfgPtr anonymous = families()[3].make(&owner, {}, 256, 256, nullptr);
    const int writes = owner.writes;
    EXPECT_EQ(anonymous->loadFromFile(file.c_str(), 0), 0);
    EXPECT_EQ(owner.writes, writes + 1);
    const std::string bare = path("bare.mcf");
    EXPECT_EQ(anonymous->saveToFile(bare.c_str(), 0), 0);
    EXPECT_EQ(readFile(bare), "MpxCfgFileVer=1");
}

TEST_F(PixCfgFiles, XmlFilesAndSettingsStores)
{
    auto layout = makeLayout(2, 1);
    CfgPtr source = families()[1].make(nullptr, chipIds(2), 512, 256, layout.get());
    const std::vector<uint8_t> records = pattern(2 * kChip, 5);
    std::memcpy(source->raw(), records.data(), records.size());

    // Saving into an existing device file keeps its other sections.
    const std::string file = path("device.xml");
    {
        zv::SettingsXml device(file.c_str());
        device.setString("Parameters", "Bias", "100");
        device.setBuffer("W0-K00", "BinaryPixelCfg", "old", 3);
        ASSERT_EQ(device.save(), 0);
    }
    ASSERT_EQ(source->saveToFile(file.c_str(), 0), 0);
    zv::SettingsXml back(file.c_str());
    ASSERT_EQ(back.load(), 0);
    EXPECT_EQ(back.getString("Parameters", "Bias", ""), "100");

    // One chip without its value: the configuration is refused whole, nothing changes and
    // nothing goes to the device.
    zv::SettingsMem store("");
    ASSERT_EQ(source->saveToSettings(&store), 0);
    zv::SettingsMem partial("");
    std::vector<uint8_t> chip0(kChip);
    uint64_t size = kChip;
    ASSERT_EQ(store.getBuffer("W0-K00", "BinaryPixelCfg", chip0.data(), &size), 0);
    partial.setBuffer("W0-K00", "BinaryPixelCfg", chip0.data(), kChip);
    FakeOwner owner;
    CfgPtr target = families()[1].make(&owner, chipIds(2), 512, 256, layout.get());
    const std::vector<uint8_t> untouched(target->rawConst(), target->rawConst() + target->byteSize());
    ASSERT_FALSE(std::equal(chip0.begin(), chip0.end(), untouched.begin()));
    auto unchanged = [&] {
        return std::equal(untouched.begin(), untouched.end(), target->rawConst());
    };
    EXPECT_EQ(target->loadFromSettings(&partial), ZV_ERR_READ_DATA);
    EXPECT_EQ(owner.lastError(), "Could not read pixcfg for chip W1-K01 from settings (-1016)");
    EXPECT_EQ(owner.writes, 0);
    EXPECT_TRUE(unchanged());

    // A value shorter than the chip's block is refused whole as well.
    std::vector<uint8_t> shorter(kChip - 2, 1);
    partial.setBuffer("W1-K01", "BinaryPixelCfg", shorter.data(), shorter.size());
    EXPECT_EQ(target->loadFromSettings(&partial), ZV_ERR_READ_DATA);
    EXPECT_EQ(owner.lastError(), "Pixcfg for chip W1-K01 in settings is " + std::to_string(kChip - 2) +
                                     " bytes, the chip needs " + std::to_string(kChip));
    EXPECT_EQ(owner.writes, 0);
    EXPECT_TRUE(unchanged());

    // Text that is not Base64, and a value longer than the chip.
    partial.setString("W1-K01", "BinaryPixelCfg", "@@@@not base64@@@@");
    EXPECT_EQ(target->loadFromSettings(&partial), ZV_ERR_READ_DATA);
    EXPECT_EQ(owner.lastError(), "Could not read pixcfg for chip W1-K01 from settings (-1038)");
    std::vector<uint8_t> longer(kChip + 2, 1);
    partial.setBuffer("W1-K01", "BinaryPixelCfg", longer.data(), longer.size());
    EXPECT_EQ(target->loadFromSettings(&partial), ZV_ERR_READ_DATA);
    EXPECT_EQ(owner.lastError(), "Could not read pixcfg for chip W1-K01 from settings (-1004)");
    EXPECT_EQ(owner.writes, 0);
    EXPECT_TRUE(unchanged());

    // The same through an XML file.
    const std::string half = path("half.xml");
    zv::SettingsXml halfStore(half.c_str());
    halfStore.setBuffer("W0-K00", "BinaryPixelCfg", chip0.data(), kChip);
    ASSERT_EQ(halfStore.save(), 0);
    EXPECT_EQ(target->loadFromFile(half.c_str(), 0), ZV_ERR_READ_DATA);
    EXPECT_EQ(target->loadFromFile(path("none.xml").c_str(), 0), ZV_ERR_READ_FILE);
    EXPECT_EQ(owner.lastError(), "Cannot read pixcfg from file " + path("none.xml"));
    const std::string nowhere = path("no/dir/x.xml");
    EXPECT_EQ(target->saveToFile(nowhere.c_str(), 0), ZV_ERR_READ_FILE);
    EXPECT_EQ(owner.lastError().rfind("Cannot write pixcfg to file " + nowhere + " (", 0), 0u);
    EXPECT_EQ(owner.writes, 0);

    // Prefixed sections, as the Medipix3 device keeps its four configurations.
    auto* mxr = dynamic_cast<zv::Mpx2MxrPixCfg*>(source.get());
    zv::SettingsMem prefixed("");
    ASSERT_EQ(mxr->saveToSettingsPrefix(&prefixed, "CSM_"), 0);
    EXPECT_TRUE(prefixed.itemExists("CSM_W1-K01", "BinaryPixelCfg"));
    auto* mxrTarget = dynamic_cast<zv::Mpx2MxrPixCfg*>(target.get());
    EXPECT_EQ(mxrTarget->loadFromSettingsPrefix(&prefixed, "CSM_", false), 0);
    EXPECT_EQ(recordsOf(target.get()), records);
    EXPECT_EQ(owner.writes, 0);

    EXPECT_EQ(target->loadFromSettings(nullptr), ZV_ERR_INVALID_ARG);
    EXPECT_EQ(target->saveToSettings(nullptr), ZV_ERR_INVALID_ARG);

    // No chip IDs: nothing read, nothing sent.
    CfgPtr anonymous = families()[1].make(&owner, {}, 256, 256, nullptr);
    EXPECT_EQ(anonymous->loadFromSettings(&store), 0);
    EXPECT_EQ(owner.writes, 0);
}

TEST_F(PixCfgFiles, FileKindComesFromTheExtension)
{
    auto layout = makeLayout(1, 1);
    FakeOwner owner;
    CfgPtr cfg = families()[0].make(&owner, chipIds(1), 256, 256, layout.get());
    for (const char* name : {"cfg.bin", "x", "abc", "cfg.tx", "cfg.txt.gz", "bpc"}) {
        SCOPED_TRACE(name);
        const std::string file = path(name);
        const std::string shortName = std::string(name).size() < 4 ? name : file;
        EXPECT_EQ(cfg->saveToFile(shortName.c_str(), 0), ZV_ERR_INVALID_ARG);
        EXPECT_EQ(owner.lastError(), "Unknown file type (" + shortName + ")");
        EXPECT_EQ(cfg->loadFromFile(shortName.c_str(), 0), ZV_ERR_INVALID_ARG);
        EXPECT_FALSE(std::filesystem::exists(file));
    }
    EXPECT_EQ(cfg->loadFromFile(nullptr, 0), ZV_ERR_INVALID_ARG);
    EXPECT_EQ(owner.writes, 0);

    for (const char* name : {"UP.BPC", "Mixed.Txt", "a.XmL", "b.MCF"}) {
        SCOPED_TRACE(name);
        ASSERT_EQ(cfg->saveToFile(path(name).c_str(), ZV_PIXCFG_ALL), 0);
        EXPECT_EQ(cfg->loadFromFile(path(name).c_str(), ZV_PIXCFG_ALL), 0);
    }
}

TEST_F(PixCfgFiles, CopiesBetweenConfigurations)
{
    auto quadA = makeLayout(2, 2);
    auto quadB = makeLayout(2, 2, {3, 2, 1, 0}, {2, 2, 2, 2});
    FakeOwner ownerA;
    CfgPtr deviceA = families()[0].make(&ownerA, {"A0", "A1", "A2", "A3"}, 512, 512, quadA.get());

    // Another family of the same byte size: bytes as they are, the target's chip IDs stay.
    CfgPtr tpx3 = families()[3].make(nullptr, {"T0", "T1", "T2", "T3"}, 512, 512, quadB.get());
    ASSERT_EQ(tpx3->mask(0, true), 0);
    ASSERT_EQ(deviceA->copyFromPixCfg(tpx3.get()), 0);
    EXPECT_EQ(recordsOf(deviceA.get()), recordsOf(tpx3.get()));
    EXPECT_EQ(ownerA.writes, 0);
    zv::SettingsMem sections("");
    deviceA->saveToSettings(&sections);
    EXPECT_TRUE(sections.itemExists("A3", "BinaryPixelCfg"));
    EXPECT_FALSE(sections.itemExists("T3", "BinaryPixelCfg"));

    // Sizes differ: the core log says so, nothing changes.
    CfgPtr mpx3 = families()[2].make(nullptr, chipIds(4), 512, 512, quadA.get());
    const std::vector<uint8_t> before = recordsOf(deviceA.get());
    logcapture::clear();
    EXPECT_EQ(deviceA->copyFromPixCfg(mpx3.get()), ZV_ERR_INVALID_ARG);
    EXPECT_EQ(logcapture::last(), "Cannot copy pixel configuration, sizes dont match (524288 != 262144)");
    EXPECT_TRUE(ownerA.errors.empty());
    EXPECT_EQ(recordsOf(deviceA.get()), before);
    EXPECT_EQ(deviceA->copyFromPixCfg(nullptr), ZV_ERR_INVALID_ARG);

    // A copy of device B takes B's layout and chip IDs ...
    FakeOwner ownerB;
    CfgPtr deviceB = families()[0].make(&ownerB, {"B0", "B1", "B2", "B3"}, 512, 512, quadB.get());
    ASSERT_EQ(deviceB->mask(0, true), 0);
    CfgPtr copyB = families()[0].copy(deviceB.get());
    EXPECT_EQ(recordsOf(copyB.get()), recordsOf(deviceB.get()));
    EXPECT_EQ(copyB->width(), 512u);
    EXPECT_TRUE(copyB->isMasked(0));
    EXPECT_EQ(copyB->maskRow(0, true), 0); // chip row 255 of chips 3 and 2 under B's layout
    EXPECT_EQ(ownerB.writes, 1);

    // ... but device A's own configuration keeps its layout and chip IDs when handed it.
    ASSERT_EQ(deviceA->copyFromPixCfg(copyB.get()), 0);
    EXPECT_EQ(recordsOf(deviceA.get()), recordsOf(copyB.get()));
    EXPECT_FALSE(deviceA->isMasked(0)); // B's image pixel 0 is elsewhere in A's image
    zv::SettingsMem afterCopy("");
    deviceA->saveToSettings(&afterCopy);
    EXPECT_TRUE(afterCopy.itemExists("A0", "BinaryPixelCfg"));
    EXPECT_FALSE(afterCopy.itemExists("B0", "BinaryPixelCfg"));
    deviceB.reset();
    EXPECT_EQ(deviceA->mask(5, true), 0); // nothing of B is left to dangle

    // A copy from a configuration of another size has its dimensions and zero records.
    CfgPtr refused = families()[2].copy(deviceA.get());
    EXPECT_EQ(refused->size(), 4u * kChip);
    EXPECT_EQ(refused->byteSize(), 8u * kChip);
    EXPECT_EQ(recordsOf(refused.get()), std::vector<uint8_t>(8 * kChip, 0));
}

TEST_F(PixCfgFiles, DefaultsOfEveryFamily)
{
    auto layout = makeLayout(1, 1);
    for (const Family& f : families()) {
        SCOPED_TRACE(f.name);
        FakeOwner owner;
        CfgPtr cfg = f.make(&owner, chipIds(1), 256, 256, layout.get());
        const std::vector<uint8_t> fresh = recordsOf(cfg.get());
        EXPECT_TRUE(f.hasDefault(cfg.get()));
        ASSERT_EQ(cfg->mask(9, true), 0);
        EXPECT_FALSE(f.hasDefault(cfg.get()));
        ASSERT_EQ(cfg->setDefault(), 0);
        EXPECT_TRUE(f.hasDefault(cfg.get()));
        EXPECT_EQ(recordsOf(cfg.get()), fresh);
        EXPECT_EQ(owner.writes, 2);
    }

    // Bits the configuration does not own survive a reset and do not spoil the test.
    struct Case {
        size_t family;
        uint8_t record, reset;
    };
    for (const Case& c : {Case{3, 0xC3, 0xC0}, Case{4, 0x81, 0x80}}) {
        CfgPtr cfg = families()[c.family].make(nullptr, chipIds(1), 256, 256, layout.get());
        std::vector<uint8_t> records(kChip, c.record);
        families()[c.family].setBits(cfg.get(), ZV_PIXCFG_ALL, records.data());
        EXPECT_FALSE(families()[c.family].hasDefault(cfg.get()));
        ASSERT_EQ(cfg->setDefault(), 0);
        EXPECT_EQ(recordsOf(cfg.get()), std::vector<uint8_t>(kChip, c.reset));
        EXPECT_TRUE(families()[c.family].hasDefault(cfg.get()));
    }

    // Medipix3 ignores bit 2 and bits 13-15 in its test.
    CfgPtr mpx3 = families()[2].make(nullptr, chipIds(1), 256, 256, layout.get());
    mpx3->raw()[0] |= 0x04;
    mpx3->raw()[1] |= 0xE0;
    EXPECT_TRUE(families()[2].hasDefault(mpx3.get()));
    mpx3->raw()[1] |= 0x10;
    EXPECT_FALSE(families()[2].hasDefault(mpx3.get()));
}

TEST_F(PixCfgFiles, ErrorsGoToTheDeviceOrTheCoreLog)
{
    auto layout = makeLayout(1, 1);
    FakeOwner owner;
    CfgPtr own = families()[0].make(&owner, chipIds(1), 256, 256, layout.get());
    CfgPtr copy = families()[0].copy(own.get());
    logcapture::clear();
    EXPECT_EQ(own->loadFromFile("cfg.zip", 0), ZV_ERR_INVALID_ARG);
    EXPECT_EQ(owner.lastError(), "Unknown file type (cfg.zip)");
    EXPECT_TRUE(logcapture::messages().empty());

    EXPECT_EQ(copy->loadFromFile("copy.zip", 0), ZV_ERR_INVALID_ARG);
    EXPECT_EQ(logcapture::last(), "Unknown file type (copy.zip)");
    EXPECT_EQ(owner.errors.size(), 1u);
}
