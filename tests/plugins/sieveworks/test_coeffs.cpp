// Coefficients of the flat-field filter: turning raw images into coefficients, the file kinds
// and their damaged forms, saving, and measured frames of the simulated devices.
#include <gtest/gtest.h>

#include <QInputDialog>

#include <cmath>
#include <filesystem>
#include <limits>

#include "ffengine.h"
#include "modalscript.h"
#include "swfilters.h"
#include "zv/IData.h"
#include "zv/IDataMgr.h"
#include "zv/IDevMpx3.h"

using namespace swtest;
using PluginSieveworks::FFFilter;

namespace {

std::vector<double> coeffsOf(FFFilter& f, int channel)
{
    auto all = f.getCoeffsBuff();
    auto it = all.find(channel);
    if (it == all.end())
        return {};
    return std::vector<double>(it->second.data, it->second.data + it->second.size);
}

std::string saveFrame(const std::string& path, uint32_t w, uint32_t h, const std::vector<double>& v)
{
    FramePtr frame = frameOf(w, h, v);
    EXPECT_EQ(core()->dataMgr()->saveData(frame.get(), path.c_str(), 0), 0);
    EXPECT_TRUE(core()->dataMgr()->isFrameFile(path.c_str()));
    return path;
}

} // namespace

TEST(FlatFieldCoeffs, MedianAndCoefficientsOfARawImage)
{
    using PluginSieveworks::medianInPlace;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        std::vector<double> values;
        double median;
    };
    const Case cases[] = {
        {{1, 2, 3, 4}, 2}, {{4, 3, 2, 1}, 2}, {{5}, 5}, {{0, 0, 7}, 0}, {{3, 1, 2}, 2},
        {{1, 1, 1, 1, 2}, 1}, {{-1, -5, 10, 2}, -1}, {{nan, 1, 3}, 1}, {{inf, 1, 2}, 2}, {{-inf, inf, 0}, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(medianInPlace(c.values.data(), c.values.size()), c.median) << c.values.size();
    EXPECT_TRUE(std::isnan(medianInPlace(nullptr, 0)));

    Buffer<double> raw, tdi;
    raw.resize(4);
    const double in[4] = {1, 2, 3, 4};
    std::copy(in, in + 4, raw.data);
    PluginSieveworks::prepareCoefficients(raw, tdi, 2, 2);
    EXPECT_DOUBLE_EQ(raw.data[0], 2);
    EXPECT_DOUBLE_EQ(raw.data[1], 1);
    EXPECT_DOUBLE_EQ(raw.data[2], 2.0 / 3);
    EXPECT_DOUBLE_EQ(raw.data[3], 0.5);
    // Column means 2 and 3, median 2.
    ASSERT_EQ(tdi.size, 2u);
    EXPECT_DOUBLE_EQ(tdi.data[0], 1);
    EXPECT_DOUBLE_EQ(tdi.data[1], 2.0 / 3);

    // Zeros become 0, NaN stays NaN; a raw image shorter than width x height is not overrun.
    const double zeros[4] = {0, nan, 4, 4};
    std::copy(zeros, zeros + 4, raw.data);
    PluginSieveworks::prepareCoefficients(raw, tdi, 2, 2);
    EXPECT_EQ(raw.data[0], 0);
    EXPECT_TRUE(std::isnan(raw.data[1]));
    EXPECT_DOUBLE_EQ(raw.data[2], 1);
    raw.resize(3);
    raw.data[0] = raw.data[1] = raw.data[2] = 4;
    PluginSieveworks::prepareCoefficients(raw, tdi, 2, 2);
    EXPECT_EQ(tdi.size, 2u);
    EXPECT_DOUBLE_EQ(tdi.data[0], 1);
    EXPECT_DOUBLE_EQ(raw.data[2], 1);
}

TEST(FlatFieldCoeffs, FileKindsAndTheirNames)
{
    const std::string dir = freshDir("kinds");
    FFPtr f = newFF();
    // A ".ffc" of 8k + 3 bytes gives k values, taken as they are.
    writeDoubles(dir + "/a.ffc", {4, 3, 2, 1, 0}, 3);
    EXPECT_EQ(f->loadCoefficientsFromFile((dir + "/a.ffc").c_str(), false, 0), 0);
    EXPECT_EQ(coeffsOf(*f, 0), (std::vector<double>{4, 3, 2, 1, 0}));
    EXPECT_EQ(f->loadedCoefficientsFileOrDescr(0), dir + "/a.ffc");

    // A device-sized ASCII matrix is normalised: median 2.
    const std::string upper = dir + "/A.FFC";
    writeAscii(upper, 65536, [](size_t i) { return i < 4 ? static_cast<int>(i) + 1 : (i == 4 ? 0 : 2); });
    // Read as a text frame or an ASCII matrix; either way a raw image, not coefficients.
    EXPECT_EQ(f->loadCoefficientsFromFile(upper.c_str(), true, 1), 0);
    std::vector<double> c = coeffsOf(*f, 1);
    ASSERT_EQ(c.size(), 65536u);
    EXPECT_DOUBLE_EQ(c[0], 2);
    EXPECT_DOUBLE_EQ(c[1], 1);
    EXPECT_DOUBLE_EQ(c[2], 2.0 / 3);
    EXPECT_DOUBLE_EQ(c[3], 0.5);
    EXPECT_EQ(c[4], 0);
    EXPECT_DOUBLE_EQ(c[5], 1);

    // A list whose first name ends in "ffc" takes everything as finished coefficients, even
    // a frame file later in the list: mean of the two.
    const std::string frame = saveFrame(dir + "/f.zmf", 5, 1, {6, 5, 4, 3, 2});
    EXPECT_EQ(f->loadCoefficientsFromFile(std::vector<std::string>{dir + "/a.ffc", frame}, true, 2), 0);
    EXPECT_EQ(coeffsOf(*f, 2), (std::vector<double>{5, 4, 3, 2, 1}));
    EXPECT_EQ(f->loadedCoefficientsFileOrDescr(2), "<Multiple files>");
    EXPECT_EQ(f->tdiCoeffs().count(2), 0u);
    // The other order is a raw image: normalised.
    EXPECT_EQ(f->loadCoefficientsFromFile(std::vector<std::string>{frame, dir + "/a.ffc"}, true, 3), 0);
    std::vector<double> raw = coeffsOf(*f, 3);
    ASSERT_EQ(raw.size(), 5u);
    EXPECT_DOUBLE_EQ(raw[0], 3.0 / 5);
    EXPECT_EQ(f->tdiCoeffs().at(3).size, 5u);
}

TEST(FlatFieldCoeffs, DamagedFilesKeepTheChannelAndItsText)
{
    const std::string dir = freshDir("damaged");
    FFPtr f = newFF();
    writeDoubles(dir + "/good.ffc", {1, 2, 3});
    ASSERT_EQ(f->loadCoefficientsFromFile((dir + "/good.ffc").c_str(), true, 0), 0);
    writeText(dir + "/empty.ffc", "");
    writeText(dir + "/seven.ffc", std::string("\x01\xfe\x02\xfd\x03\xfc\x04", 7));
    writeText(dir + "/letters.txt", "1 2 3 abc 5\n");
    struct Case {
        std::string file;
        int code;
        const char* text;
    };
    const Case cases[] = {
        {dir + "/missing.ffc", -1, "Could not load FF coefficients binary from file"},
        {dir + "/empty.ffc", -2, "Could not load FF coefficients binary from file"},
        {dir + "/seven.ffc", -2, "Could not load FF coefficients binary from file"},
        {dir + "/letters.txt", -2, "Could not load FF coefficients from ascii file"},
        {dir + "/missing.txt", -1, "Could not load FF coefficients from ascii file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        if (core()->dataMgr()->isFrameFile(c.file.c_str())) {
            ADD_FAILURE() << "taken for a frame file";
            continue;
        }
        clearSplashTexts();
        EXPECT_EQ(f->loadCoefficientsFromFile(std::vector<std::string>{c.file}, true, 0), -1);
        EXPECT_TRUE(splashHas(c.text + std::string(" ") + c.file));
        EXPECT_EQ(coeffsOf(*f, 0), (std::vector<double>{1, 2, 3}));
        EXPECT_EQ(f->loadedCoefficientsFileOrDescr(0), dir + "/good.ffc");
    }
    // A good file then a missing one: the good one's values, the missing one's code; in the
    // other order 0.
    EXPECT_EQ(f->loadCoefficientsFromFile(std::vector<std::string>{dir + "/good.ffc", dir + "/missing.ffc"}, true, 1), -1);
    EXPECT_EQ(coeffsOf(*f, 1), (std::vector<double>{1, 2, 3}));
    EXPECT_EQ(f->loadCoefficientsFromFile(std::vector<std::string>{dir + "/missing.ffc", dir + "/good.ffc"}, true, 1), 0);
    EXPECT_EQ(f->loadCoefficientsFromFile(std::vector<std::string>{}, true, 1), -1);

    // Frames of another size than the first are logged and not counted: the sum is the first.
    writeDoubles(dir + "/two.ffc", {9, 9});
    clearSplashTexts();
    EXPECT_EQ(f->loadCoefficientsFromFile(std::vector<std::string>{dir + "/good.ffc", dir + "/two.ffc"}, true, 4), 0);
    EXPECT_EQ(coeffsOf(*f, 4), (std::vector<double>{1, 2, 3}));
    EXPECT_TRUE(splashHas("Cannot add frame of file " + dir + "/two.ffc"));
}

TEST(FlatFieldCoeffs, SavingAsciiAndBinary)
{
    const std::string dir = freshDir("save");
    FFPtr f = newFF();
    clearSplashTexts();
    EXPECT_EQ(f->saveCoefficientsToFile((dir + "/none.txt").c_str(), true, 0), -1027);
    EXPECT_TRUE(splashHas("No coefficients loaded."));
    EXPECT_FALSE(std::filesystem::exists(dir + "/none.txt"));

    std::vector<double> values(300);
    for (size_t i = 0; i < values.size(); ++i)
        values[i] = 0.5 + static_cast<double>(i);
    writeDoubles(dir + "/c.ffc", values);
    ASSERT_EQ(f->loadCoefficientsFromFile((dir + "/c.ffc").c_str(), true, 0), 0);
    ASSERT_EQ(f->saveCoefficientsToFile((dir + "/c.txt").c_str(), true, 0), 0);
    const std::string text = readText(dir + "/c.txt");
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), ' ');
    const size_t nl = text.find('\n');
    ASSERT_NE(nl, std::string::npos);
    EXPECT_EQ(text.find('\n', nl + 1), std::string::npos);
    auto countValues = [](const std::string& s) {
        size_t n = 0;
        for (char ch : s)
            n += ch == ' ';
        return n;
    };
    EXPECT_EQ(countValues(text.substr(0, nl + 1)), 255u); // 256 values, the last before the break
    EXPECT_EQ(countValues(text.substr(nl + 1)), 44u);
    EXPECT_EQ(text.substr(0, 9), "0.500000 ");

    ASSERT_EQ(f->saveCoefficientsToFile((dir + "/back.ffc").c_str(), false, 0), 0);
    EXPECT_EQ(std::filesystem::file_size(dir + "/back.ffc"), 300u * 8);
    FFPtr g = newFF();
    ASSERT_EQ(g->loadCoefficientsFromFile((dir + "/back.ffc").c_str(), true, 0), 0);
    EXPECT_EQ(coeffsOf(*g, 0), values);
    clearSplashTexts();
    EXPECT_NE(f->saveCoefficientsToFile((dir + "/no/such/dir.ffc").c_str(), false, 0), 0);
    EXPECT_TRUE(splashHas("Cannot save flat-field coefficients to file"));
}

namespace {

// Runs an acquisition of count frames on the device off the GUI thread.
void acquire(zv::IDevMpx* device, uint32_t count)
{
    int rc = -1;
    ASSERT_TRUE(offGuiThread([&] { rc = device->doSimpleAcquisition(count, 0.001, 0, ""); }, 20000));
    ASSERT_EQ(rc, 0);
    ASSERT_TRUE(waitUntil([&] { return device->acqFrameCount() >= count; }, 5000));
}

} // namespace

TEST(FlatFieldCoeffs, MeasuredFramesOfTheDevice)
{
    zv::IDevMpx* device = pixelDevice(ZV_DEVTYPE_MPX2);
    FFPtr f = newFF();
    acquire(device, 2);
    ASSERT_EQ(f->loadCoefficientsFromAcquisition(false, 0), 0);
    EXPECT_EQ(f->loadedCoefficientsFileOrDescr(0), "<From last measured frame>");
    EXPECT_EQ(coeffsOf(*f, 0).size(), device->pixelCount());
    ASSERT_EQ(f->loadCoefficientsFromAcquisition(true, 1), 0);
    EXPECT_EQ(f->loadedCoefficientsFileOrDescr(1), "<From all measured frames>");
    // The coefficients are those of the sum of the measured frames.
    zv::IMpxFrame* a = device->acqFrameRefInc(0);
    zv::IMpxFrame* b = device->acqFrameRefInc(1);
    ASSERT_TRUE(a && b);
    std::vector<double> va = valuesOf(a), vb = valuesOf(b);
    a->decRefCount();
    b->decRefCount();
    Buffer<double> raw, tdi;
    raw.resize(va.size());
    for (size_t i = 0; i < va.size(); ++i)
        raw.data[i] = va[i] + vb[i];
    PluginSieveworks::prepareCoefficients(raw, tdi, device->width(), device->height());
    const std::vector<double> all = coeffsOf(*f, 1);
    ASSERT_EQ(all.size(), raw.size);
    for (size_t i = 0; i < all.size(); i += 997)
        EXPECT_DOUBLE_EQ(all[i], raw.data[i]) << i;

    // No frame measured: -1, nothing changes (the source text neither).
    zv::IDevMpx* file = pixelDevice(ZV_DEVTYPE_DATADEV);
    ASSERT_NE(file, nullptr);
    if (file->acqFrameCount() == 0 && !file->lastAcqFrameRefInc()) {
        FFPtr g(new FFFilter(core(), file));
        clearSplashTexts();
        EXPECT_EQ(g->loadCoefficientsFromAcquisition(true, 0), -1);
        EXPECT_TRUE(splashHas("Cannot load flat-field coefficients. No frames measured"));
        EXPECT_EQ(g->loadedCoefficientsFileOrDescr(0), "");
    }
}

TEST(FlatFieldCoeffs, ColourModeNeedsAQuarterOfThePixels)
{
    zv::IDevMpx* device = pixelDevice(ZV_DEVTYPE_MPX3);
    auto* mpx3 = dynamic_cast<zv::IDevMpx3*>(device);
    ASSERT_NE(mpx3, nullptr);
    // Whole frames of the device while colour mode is off.
    acquire(device, 1);
    zv::IMpxFrame* last = device->lastAcqFrameRefInc();
    ASSERT_NE(last, nullptr);
    const uint64_t full = last->size();
    last->decRefCount();
    ASSERT_EQ(full, device->pixelCount());
    FFPtr f(new FFFilter(core(), device));
    ASSERT_EQ(f->loadCoefficientsFromAcquisition(false, 0), 0);
    writeDoubles(freshDir("colour") + "/keep.ffc", {1, 2});
    ASSERT_EQ(f->loadCoefficientsFromFile((testDir() + "/t_colour/keep.ffc").c_str(), true, 1), 0);

    // Colour mode joins 2 x 2 pixels, which needs the coarse sensor pitch.
    const double pitch = device->sensorPitch(-1);
    ASSERT_EQ(device->setSensorPitch(-1, 110.0), 0);
    ASSERT_TRUE(mpx3->isColorModeSupported());
    ASSERT_EQ(mpx3->setColorMode(true), 0);
    ASSERT_TRUE(mpx3->isColorModeEnabled());
    // The frames measured before colour mode hold all pixels: refused.
    clearSplashTexts();
    const int rc = f->loadCoefficientsFromAcquisition(false, 1);
    EXPECT_EQ(rc, -1005);
    EXPECT_TRUE(splashHas("Frame dimensions do not match"));
    EXPECT_EQ(coeffsOf(*f, 1), (std::vector<double>{1, 2}));
    EXPECT_EQ(f->loadedCoefficientsFileOrDescr(1), testDir() + "/t_colour/keep.ffc");
    // A frame measured in colour mode must hold a quarter of the pixels: taken then, with
    // column means over its own width.
    acquire(device, 1);
    zv::IMpxFrame* colour = device->lastAcqFrameRefInc();
    ASSERT_NE(colour, nullptr);
    // Colour-mode frames carry one sub-frame per threshold: the user picks one by name.
    std::vector<zv::IMpxFrame*> subs = colour->subFrames();
    zv::IMpxFrame* part = subs.empty() ? colour : subs.front();
    const uint64_t partSize = part->size();
    const uint32_t partWidth = part->width();
    QString offered;
    int got = 0;
    {
        devhelmtest::ModalScript script;
        script.then(devhelmtest::optional(devhelmtest::stepOn<QInputDialog>("take the first", [&](QInputDialog* d) {
            offered = d->comboBoxItems().join(",");
            d->accept();
        })));
        got = f->loadCoefficientsFromAcquisition(false, 2);
    }
    if (!subs.empty()) {
        QStringList names;
        for (zv::IMpxFrame* sub : subs)
            names << QString::fromStdString(sub->frameName());
        EXPECT_EQ(offered, names.join(","));
    }
    colour->decRefCount();
    if (partSize == device->pixelCount() / 4) {
        EXPECT_EQ(got, 0);
        EXPECT_EQ(coeffsOf(*f, 2).size(), partSize);
        EXPECT_EQ(f->tdiCoeffs().at(2).size, partWidth);
    } else {
        EXPECT_EQ(got, -1005) << partSize;
        EXPECT_TRUE(coeffsOf(*f, 2).empty());
    }
    // From another thread (a script) the choice is made on the GUI thread, waited for.
    if (!subs.empty()) {
        bool asked = false;
        int rc = 1;
        {
            devhelmtest::ModalScript script;
            script.then(devhelmtest::stepOn<QInputDialog>("take the last", [&](QInputDialog* d) {
                asked = true;
                d->setTextValue(d->comboBoxItems().back());
                d->accept();
            }));
            ASSERT_TRUE(offGuiThread([&] { rc = f->loadCoefficientsFromAcquisition(true, 3); }, 15000));
        }
        EXPECT_TRUE(asked);
        // Taken exactly when every measured frame gives a quarter of the pixels: its chosen
        // sub-frame, or itself when it has none (one lacking the chosen one is skipped).
        const size_t chosen = subs.size() - 1;
        bool allQuarter = true;
        for (uint32_t i = 0; i < device->acqFrameCount(); ++i) {
            zv::IMpxFrame* frame = device->acqFrameRefInc(i);
            if (!frame)
                continue;
            std::vector<zv::IMpxFrame*> parts = frame->subFrames();
            if (parts.empty())
                allQuarter = allQuarter && frame->size() == device->pixelCount() / 4;
            else if (chosen < parts.size())
                allQuarter = allQuarter && parts[chosen]->size() == device->pixelCount() / 4;
            frame->decRefCount();
        }
        EXPECT_EQ(rc, allQuarter ? 0 : -1005);
    }
    mpx3->setColorMode(false);
    device->setSensorPitch(-1, pitch);
}

TEST(FlatFieldCoeffs, SubFrameChoiceOnTheGuiThreadAndFromAnother)
{
    // A frame with named sub-frames is offered by name; a cancelled choice uses whole frames.
    std::vector<std::string> names{"ToA", "ToT"};
    {
        devhelmtest::ModalScript script;
        script.then(devhelmtest::stepOn<QInputDialog>("choose ToT", [](QInputDialog* d) {
            EXPECT_EQ(d->windowTitle(), "Sub-frame selection");
            EXPECT_EQ(d->labelText(), "Select sub-frame for Flat-Field correction");
            EXPECT_EQ(d->textValue(), "ToA");
            d->setTextValue("ToT");
            d->accept();
        }));
        EXPECT_EQ(FFFilter::chooseSubFrame(names), 1);
    }
    {
        devhelmtest::ModalScript script;
        script.then(devhelmtest::cancelDialog());
        EXPECT_EQ(FFFilter::chooseSubFrame(names), -1);
    }
}
