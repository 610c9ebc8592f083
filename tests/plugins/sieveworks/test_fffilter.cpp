// The flat-field correction: channels, the bad-pixel rules and their limits, interpolation,
// TDI, the settings section and the bad-pixel mask file.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>

#include "swfilters.h"
#include "zv/IData.h"
#include "zv/IDataMgr.h"
#include "zv/ISettings.h"

using namespace swtest;
using PluginSieveworks::FFFilter;

namespace {

// Coefficients from a ".ffc" file: taken as they are.
void setCoeffs(FFFilter& f, const std::vector<double>& coeffs, int channel, const std::string& dir)
{
    // The channel number in the name gives each channel its own file, so several channels can
    // share one directory without overwriting each other.
    const std::string path = dir + "/c" + std::to_string(channel) + ".ffc";
    writeDoubles(path, coeffs);
    // A fatal assertion leaves only the function it stands in. When a load fails, this helper
    // returns and the calling test carries on without the channel, so look at the first failure
    // reported.
    ASSERT_EQ(f.loadCoefficientsFromFile(path.c_str(), true, channel), 0);
}

// Owns one settings object and destroys it at the end of the scope. Hand on the pointer s, not the
// Store itself: a copy would destroy the same object a second time.
struct Store {
    zv::ISettings* s;
    explicit Store(const std::string& path) : s(core()->createSettings(path.c_str(), ZV_STGTYPE_XML)) {}
    ~Store() { s->destroy(); }
};

} // namespace

TEST(FlatField, ChannelsAndTheMinusOneIndex)
{
    const std::string dir = freshDir("channels");
    FFPtr f = newFF();
    FramePtr input = frameOf(2, 2, {1, 2, 3, 4}, ZV_FRAMETYPE_I16);
    clearSplashTexts();
    // Without any coefficients the copying call has no result to hand out. It returns null and
    // reports the reason as a splash text, which is why the texts are cleared just before.
    EXPECT_EQ(f->applyFilter(input.get(), 0), nullptr);
    EXPECT_TRUE(splashHas("No flat-field coefficients loaded"));
    // Interpolation is on by default. Switched off, the results below are plain products of pixel
    // and coefficient.
    f->setInterpolateBadMaskedPixels(false);
    setCoeffs(*f, {2, 2, 2, 2}, 0, dir);
    setCoeffs(*f, {3, 3, 3, 3}, 5, dir);

    // For the copying call, -1 ends up at channel 0: pixel 4 becomes 4 * 2 = 8, where channel 5
    // would give 12.
    FramePtr ch0 = asFrame(f->applyFilter(input.get(), -1));
    ASSERT_TRUE(ch0);
    EXPECT_EQ(ch0->frameType(), ZV_FRAMETYPE_DOUBLE);
    EXPECT_EQ(valuesOf(ch0.get()), (std::vector<double>{2, 4, 6, 8}));
    EXPECT_EQ(input->frameType(), ZV_FRAMETYPE_I16);
    EXPECT_EQ(valuesOf(input.get()), (std::vector<double>{1, 2, 3, 4}));
    FramePtr ch5 = asFrame(f->applyFilter(input.get(), 5));
    EXPECT_EQ(valuesOf(ch5.get()), (std::vector<double>{3, 6, 9, 12}));

    // In place, -1 is a channel of its own: none, so the frame stays as it was.
    clearSplashTexts();
    EXPECT_EQ(f->applyFilterReplace(input.get(), -1), -1027);
    EXPECT_TRUE(splashHas("No flat-field coefficients loaded"));
    // The refusal comes before the conversion to doubles, so a failed in-place call leaves even
    // the frame's type alone.
    EXPECT_EQ(input->frameType(), ZV_FRAMETYPE_I16);
    // Three pixels against four coefficients. The copying call can only answer null, while the
    // in-place one has a code for this case, -1017, distinct from -1027 for a channel without
    // coefficients.
    FramePtr wrong = frameOf(3, 1, {1, 2, 3});
    clearSplashTexts();
    EXPECT_EQ(f->applyFilter(wrong.get(), 0), nullptr);
    EXPECT_TRUE(splashHas("Frame dimensions do not match"));
    EXPECT_EQ(f->applyFilterReplace(wrong.get(), 0), -1017);
    EXPECT_EQ(valuesOf(wrong.get()), (std::vector<double>{1, 2, 3}));
    // Success in place turns the I16 frame into doubles and overwrites its values, so the checks
    // that need the original input have to come before this call.
    EXPECT_EQ(f->applyFilterReplace(input.get(), 0), 0);
    EXPECT_EQ(input->frameType(), ZV_FRAMETYPE_DOUBLE);
    EXPECT_EQ(valuesOf(input.get()), (std::vector<double>{2, 4, 6, 8}));
}

TEST(FlatField, CoefficientLimitsAreStrictAndNaNIsNotBad)
{
    const std::string dir = freshDir("limits");
    FFPtr f = newFF();
    // Turning the coefficient rule on turns the zero-pixel rule off, as the next line checks.
    f->setUseFFCoeffsForBadPixels(true);
    EXPECT_FALSE(f->useZeroPixelsForBadPixels());
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // The range from 0.2 to 5.0 is good with both ends included. Just outside it, 5.0000001 and
    // 0.1999999 are marked. Every comparison with NaN is false, so the NaN coefficient passes both
    // limits and its pixel is not marked.
    setCoeffs(*f, {5.0, 0.2, 5.0000001, 0.1999999, nan, 1, 1, 1}, 0, dir);
    // With every pixel at 1 the product equals the coefficient, so a pixel that was not
    // interpolated shows its own coefficient in the result.
    FramePtr input = frameOf(8, 1, {1, 1, 1, 1, 1, 1, 1, 1});
    FramePtr out = asFrame(f->applyFilter(input.get(), 0));
    ASSERT_TRUE(out);
    // The mask belongs to the filter and describes its latest correction, so it is read after
    // applyFilter.
    const auto& mask = f->badPixelMask();
    ASSERT_EQ(mask.size, 8u);
    EXPECT_EQ(std::vector<unsigned char>(mask.data, mask.data + 8), (std::vector<unsigned char>{0, 0, 1, 1, 0, 0, 0, 0}));
    std::vector<double> v = valuesOf(out.get());
    EXPECT_DOUBLE_EQ(v[0], 5.0);
    EXPECT_DOUBLE_EQ(v[1], 0.2);
    // The two bad ones were interpolated from their neighbours (no longer their products).
    EXPECT_NE(v[2], 5.0000001);
    EXPECT_NE(v[3], 0.1999999);
}

TEST(FlatField, HalfBadIsInterpolatedOneMoreIsRefused)
{
    const std::string dir = freshDir("half");
    FFPtr f = newFF();
    setCoeffs(*f, std::vector<double>(16, 1.0), 0, dir);
    // The zeros fall on the even indices, which are columns 0 and 2 of each row. Columns 1 and 3
    // keep 8, so every bad pixel has good neighbours of 8 and interpolation must give exactly 8.
    std::vector<double> half(16, 8.0);
    for (int i = 0; i < 8; ++i)
        half[i * 2] = 0;
    FramePtr a = frameOf(4, 4, half, ZV_FRAMETYPE_U32);
    FramePtr good = asFrame(f->applyFilter(a.get(), 0));
    ASSERT_TRUE(good);
    EXPECT_EQ(valuesOf(good.get()), std::vector<double>(16, 8.0));

    std::vector<double> more = half;
    // One more zero makes 9 bad pixels of 16. Eight, exactly half, was still accepted above.
    more[1] = 0;
    FramePtr b = frameOf(4, 4, more, ZV_FRAMETYPE_U32);
    clearSplashTexts();
    FramePtr refused = asFrame(f->applyFilter(b.get(), 0));
    ASSERT_TRUE(refused) << "the correction itself still succeeds";
    EXPECT_TRUE(splashHas("Too many bad pixels (9) to interpolate."));
    // The coefficients are all 1 and the interpolation was refused, so the zeros come through
    // unchanged.
    EXPECT_EQ(valuesOf(refused.get()), more);
    // Called directly, the interpolation works from the mask that the last correction left in the
    // filter, and reports the refusal that applyFilter only showed as a splash text.
    EXPECT_EQ(f->interpolateBadPixels(refused.get()), -1018);
    // The same values and the same mask, but not a frame of doubles. The answer is -1005 rather
    // than -1018, so the type is checked before the number of bad pixels.
    FramePtr notDouble = frameOf(4, 4, more, ZV_FRAMETYPE_U32);
    EXPECT_EQ(f->interpolateBadPixels(notDouble.get()), -1005);
}

TEST(FlatField, RuleSettersAndBothRulesFromSettings)
{
    const std::string dir = freshDir("rules");
    FFPtr f = newFF();
    f->setUseFFCoeffsForBadPixels(true);
    EXPECT_EQ(f->badPixelsSource(), "<Bad FF pixels>");
    // Passing false here still clears the coefficient rule, so both rules are off afterwards, and
    // the source text reads as zero pixels all the same.
    f->setUseZeroPixelsForBadPixels(false);
    EXPECT_FALSE(f->useZeroPixelsForBadPixels());
    EXPECT_FALSE(f->useFFCoeffsForBadPixels());
    EXPECT_EQ(f->badPixelsSource(), "<Zero pixels>");

    // The setters used above switch the other rule off, so the state with both rules on is reached
    // through the settings.
    Store both(dir + "/both.xml");
    both.s->setBool("FF", "UseZeroPixels", true);
    both.s->setBool("FF", "UseFFCoeffs", true);
    f->loadFromSettings(both.s);
    ASSERT_TRUE(f->useZeroPixelsForBadPixels() && f->useFFCoeffsForBadPixels());
    // Pixel 0 is zero, pixel 3 has an out-of-range coefficient.
    setCoeffs(*f, {1, 1, 1, 9}, 0, dir);
    FramePtr input = frameOf(2, 2, {0, 4, 4, 4});
    FramePtr out = asFrame(f->applyFilter(input.get(), 0));
    ASSERT_TRUE(out);
    // With both rules on, the copying call applies the zero rule: pixel 0 is marked, and pixel 3
    // is not, although its coefficient 9 lies above 5.
    EXPECT_EQ(std::vector<unsigned char>(f->badPixelMask().data, f->badPixelMask().data + 4),
              (std::vector<unsigned char>{1, 0, 0, 0}));
    // The in-place call applies the coefficient rule instead and marks only pixel 3. Pixel 0 is
    // clear again, so the mask is rebuilt for each correction and not added to. This call comes
    // second because it overwrites the input.
    ASSERT_EQ(f->applyFilterReplace(input.get(), 0), 0);
    EXPECT_EQ(std::vector<unsigned char>(f->badPixelMask().data, f->badPixelMask().data + 4),
              (std::vector<unsigned char>{0, 0, 0, 1}));
}

TEST(FlatField, TdiUsesColumnCoefficientsAndFallsBackWithoutThem)
{
    const std::string dir = freshDir("tdi");
    FFPtr f = newFF();
    f->setInterpolateBadMaskedPixels(false);
    f->useTDI(true);
    EXPECT_TRUE(f->isUsingTDI());
    // Only a ".ffc" load: no TDI coefficients, the ordinary ones apply.
    setCoeffs(*f, {2, 3, 4, 5}, 0, dir);
    FramePtr input = frameOf(2, 2, {1, 1, 1, 1});
    EXPECT_EQ(valuesOf(asFrame(f->applyFilter(input.get(), 0)).get()), (std::vector<double>{2, 3, 4, 5}));
    FramePtr inPlace = frameOf(2, 2, {1, 1, 1, 1});
    ASSERT_EQ(f->applyFilterReplace(inPlace.get(), 0), 0);
    EXPECT_EQ(valuesOf(inPlace.get()), (std::vector<double>{2, 3, 4, 5}));

    // A raw image of the device: column c holds c + 1 in every row, so the column means are
    // 1 .. 256 and their median 128.
    const std::string ascii = dir + "/raw.txt";
    writeAscii(ascii, 65536, [](size_t i) { return static_cast<int>(i % 256) + 1; });
    // Loaded into channel 1, so the four ordinary coefficients of channel 0 stay apart from the
    // TDI ones.
    ASSERT_EQ(f->loadCoefficientsFromFile(ascii.c_str(), true, 1), 0);
    const auto& tdi = f->tdiCoeffs().at(1);
    // One coefficient for each of the 256 columns, not one for each pixel.
    ASSERT_EQ(tdi.size, 256u);
    // A column's coefficient is the median of the column means divided by its own mean: 128 / 1
    // for column 0 and 128 / 128 for column 127. With an even count the median is the lower middle
    // value, 128 and not 128.5.
    EXPECT_DOUBLE_EQ(tdi.data[0], 128.0);
    EXPECT_DOUBLE_EQ(tdi.data[127], 1.0);
    // A frame of ones shows the coefficients themselves. Looking at a pixel in row 1 proves that
    // the column picks the coefficient, not the index of the pixel in the frame.
    FramePtr device = frameOf(256, 256, std::vector<double>(65536, 1.0));
    std::vector<double> v = valuesOf(asFrame(f->applyFilter(device.get(), 1)).get());
    ASSERT_EQ(v.size(), 65536u);
    EXPECT_DOUBLE_EQ(v[256 + 1], 64.0);   // row 1, column 1: 128 / 2
    EXPECT_DOUBLE_EQ(v[255], 128.0 / 256);
}

TEST(FlatField, SettingsRoundTripChannelsAndRefuseDamagedItems)
{
    const std::string dir = freshDir("settings");
    FFPtr f = newFF();
    // Nothing to store: no keys at all, and loading that keeps the options.
    Store empty(dir + "/empty.xml");
    // Set to the opposite of the default, so a load that reset the options would be noticed.
    f->setInterpolateBadMaskedPixels(false);
    EXPECT_EQ(f->saveToSettings(empty.s), 0);
    EXPECT_FALSE(empty.s->itemExists("FF", "Interpolate"));
    f->loadFromSettings(empty.s);
    EXPECT_FALSE(f->interpolateBadAndMaskedPixels());

    // Ten channels are stored, two more than a load takes back. The first coefficient, ch + 1,
    // tells the channels apart after the round trip.
    for (int ch = 0; ch < 10; ++ch)
        setCoeffs(*f, {double(ch + 1), 1, 1, 1}, ch, dir);
    f->useTDI(true);
    Store saved(dir + "/saved.xml");
    ASSERT_EQ(f->saveToSettings(saved.s), 0);
    EXPECT_EQ(saved.s->getInt("FF", "CoeffsSize", 0), 4);
    // The default of -1 separates a stored 0 from a missing key: the size is written even when
    // there are no TDI coefficients.
    EXPECT_EQ(saved.s->getInt("FF", "TDICoeffsSize", -1), 0);
    EXPECT_TRUE(saved.s->itemExists("FF", "Coeffs9"));
    // Written to disk, because the second Store on this path reads the file through its own
    // load().
    ASSERT_EQ(saved.s->save(), 0);

    FFPtr back = newFF();
    Store loaded(dir + "/saved.xml");
    ASSERT_EQ(loaded.s->load(), 0);
    EXPECT_EQ(back->loadFromSettings(loaded.s), 0);
    EXPECT_TRUE(back->isUsingTDI());
    EXPECT_FALSE(back->interpolateBadAndMaskedPixels());
    auto coeffs = back->getCoeffsBuff();
    // Only channels 0 to 7 are read back. Channels 8 and 9 were saved but stay empty in the new
    // filter.
    ASSERT_EQ(coeffs.size(), 8u);
    for (int ch = 0; ch < 8; ++ch) {
        ASSERT_EQ(coeffs.at(ch).size, 4u);
        EXPECT_EQ(coeffs.at(ch).data[0], ch + 1);
        EXPECT_EQ(back->loadedCoefficientsFileOrDescr(ch), "<loaded from setings>");
    }
    EXPECT_EQ(back->loadedCoefficientsFileOrDescr(8), "");

    // Damaged sizes and items: a channel takes an item only when it holds exactly the count.
    const double four[4] = {1, 2, 3, 4};
    const double five[5] = {1, 2, 3, 4, 5};
    // size is the stored count of doubles and bytes the length of the stored item. They agree when
    // bytes is 8 * size, as in 4 and 32; size 5 would need 40 bytes.
    struct Case {
        const char* name;
        int32_t size;
        const double* data;
        uint64_t bytes;
        bool taken;
    };
    const Case cases[] = {
        {"exact", 4, four, 32, true},
        {"negative size", -1, four, 32, false},
        {"huge size", INT32_MIN, four, 32, false},
        {"short item", 5, four, 32, false},
        {"long item", 4, five, 40, false},
        {"odd bytes", 4, four, 31, false},
        {"no size", 0, four, 32, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Store s(dir + "/case.xml");
        s.s->setInt("FF", "CoeffsSize", c.size);
        // Only channel 2 is present. The exact case therefore also shows that missing channels 0
        // and 1 do not end the search.
        s.s->setBuffer("FF", "Coeffs2", c.data, c.bytes);
        FFPtr g = newFF();
        g->loadFromSettings(s.s);
        auto got = g->getCoeffsBuff();
        EXPECT_EQ(got.count(2) == 1, c.taken);
        EXPECT_EQ(g->loadedCoefficientsFileOrDescr(2).empty(), !c.taken);
    }
    // 2^31 as text does not read as an int: no size.
    Store text(dir + "/text.xml");
    text.s->setString("FF", "CoeffsSize", "2147483648");
    // The item itself is sound, four doubles in 32 bytes, so the unreadable size alone is what
    // keeps the channel out.
    text.s->setBuffer("FF", "Coeffs0", four, 32);
    FFPtr g = newFF();
    g->loadFromSettings(text.s);
    EXPECT_TRUE(g->getCoeffsBuff().empty());
}

TEST(FlatField, BadPixelMaskFileIsReadAndTurnsTheRulesOff)
{
    const std::string dir = freshDir("maskfile");
    FFPtr f = newFF();
    // A mask file has to cover the whole device, so its length comes from the device and not from
    // a frame.
    const uint64_t n = pixelDevice(ZV_DEVTYPE_MPX2)->pixelCount();
    // A failed read changes nothing.
    EXPECT_EQ(f->loadBadPixelMaskFromFile((dir + "/missing.txt").c_str(), true), -1);
    EXPECT_EQ(f->badPixelsSource(), "<Zero pixels>");
    EXPECT_TRUE(f->useDeviceMaskForBadPixels());
    writeText(dir + "/short.ffm", "abc");
    // Three bytes are too few for a mask of n pixels. This gives -2, apart from the -1 of a file
    // that cannot be read, and the rules stay as they were.
    EXPECT_EQ(f->loadBadPixelMaskFromFile((dir + "/short.ffm").c_str(), false), -2);
    EXPECT_TRUE(f->useZeroPixelsForBadPixels());

    // Any non-zero number in the text file is meant to mark a pixel, hence 7 and not 1.
    writeAscii(dir + "/mask.txt", n, [](size_t i) { return i == 3 ? 7 : 0; });
    ASSERT_EQ(f->loadBadPixelMaskFromFile((dir + "/mask.txt").c_str(), true), 0);
    EXPECT_EQ(f->badPixelsSource(), dir + "/mask.txt");
    EXPECT_FALSE(f->useDeviceMaskForBadPixels());
    EXPECT_FALSE(f->useZeroPixelsForBadPixels());
    EXPECT_FALSE(f->useFFCoeffsForBadPixels());
    // The mask of the file marks pixel 3, which is interpolated; the zero at pixel 5 stays.
    setCoeffs(*f, std::vector<double>(n, 1.0), 0, dir);
    std::vector<double> values(n, 10.0);
    values[3] = 1000;
    values[5] = 0;
    FramePtr input = frameOf(256, 256, values);
    std::vector<double> out = valuesOf(asFrame(f->applyFilter(input.get(), 0)).get());
    ASSERT_EQ(out.size(), n);
    // The good neighbours hold 10, but the zero at pixel 5, two columns away, may pull the result
    // down. The tolerance accepts 5.9 to 10.1, which takes in both outcomes and excludes the
    // original 1000.
    EXPECT_NEAR(out[3], 8.0, 2.1);
    EXPECT_EQ(out[5], 0.0);

    // The binary form holds one byte per pixel.
    std::vector<char> bytes(n, 0);
    bytes[7] = 1;
    writeText(dir + "/mask.ffm", std::string(bytes.begin(), bytes.end()));
    ASSERT_EQ(f->loadBadPixelMaskFromFile((dir + "/mask.ffm").c_str(), false), 0);
    EXPECT_EQ(f->badPixelMask().data[7], 1);
    // The second file replaces the mask of the first, so pixel 3 is no longer marked.
    EXPECT_EQ(f->badPixelMask().data[3], 0);
}

TEST(FlatField, BothRulesOffWithoutMaskOfTheFrameSizeCorrectsWithoutInterpolation)
{
    const std::string dir = freshDir("norules");
    FFPtr f = newFF();
    // This leaves both rules off, so no mask is built from the frame, and whatever mask the filter
    // has does not fit four pixels.
    f->setUseZeroPixelsForBadPixels(false);
    setCoeffs(*f, {2, 2, 2, 2}, 0, dir);
    FramePtr input = frameOf(2, 2, {0, 1, 1, 1});
    clearSplashTexts();
    FramePtr out = asFrame(f->applyFilter(input.get(), 0));
    ASSERT_TRUE(out);
    EXPECT_TRUE(splashHas("Cannot interpolate bad pixels - frame dimensions do not match"));
    // The product is still returned. The zero pixel stays 0 because nothing interpolated it.
    EXPECT_EQ(valuesOf(out.get()), (std::vector<double>{0, 2, 2, 2}));
}

// The copying correction finds the zero pixels in its multiplying pass and interpolates from
// their list; the in-place one marks and interpolates over the whole mask. Both give the same
// bits and leave the same mask, whatever the frame's type.
TEST(FlatField, CopyAndInPlaceCorrectionAgreeOnScatteredAndClusteredZeros)
{
    const std::string dir = freshDir("agree");
    const uint32_t w = 64, h = 48;
    std::vector<double> coeffs(w * h), values(w * h);
    uint32_t seed = 7;
    // A small generator with a fixed seed, so every run sees the same data. Unsigned overflow
    // wraps by definition, and the shift drops the low bits, which vary least. The comma operator
    // returns the second expression, a number from 0 to 999.
    auto next = [&seed] { return seed = seed * 1103515245u + 12345u, (seed >> 8) % 1000; };
    for (size_t i = 0; i < coeffs.size(); ++i) {
        // Coefficients run from 0.9 to 1.0998, well inside the good range, and values from 100 to
        // 149. About 3 percent of the pixels then become zero.
        coeffs[i] = 0.9 + next() / 5000.0;
        values[i] = 100 + next() % 50;
        if (next() < 30)
            values[i] = 0;
    }
    // A block of 5 by 4 zeros. Its inner pixels have only bad neighbours, so interpolation has to
    // reach further than one pixel.
    for (uint32_t y = 10; y < 14; ++y)
        for (uint32_t x = 20; x < 25; ++x)
            values[y * w + x] = 0;
    for (uint32_t x = 0; x < w; ++x)
        values[30 * w + x] = 100 + x;  // a row without zeros
    coeffs[5] = 0.0;  // a zero product is not a zero pixel
    for (uint8_t type : {ZV_FRAMETYPE_U32, ZV_FRAMETYPE_I16, ZV_FRAMETYPE_U64, ZV_FRAMETYPE_DOUBLE}) {
        FFPtr f = newFF();
        f->setUseDeviceMaskForBadPixels(false);
        setCoeffs(*f, coeffs, 0, dir);
        FramePtr source = frameOf(w, h, values, type);
        FramePtr copied = asFrame(f->applyFilter(source.get(), 0));
        ASSERT_TRUE(copied);
        // Copied at once, because the in-place call below rebuilds the filter's mask.
        const auto maskAfterCopy = std::vector<unsigned char>(f->badPixelMask().data, f->badPixelMask().data + w * h);
        FramePtr inPlace = frameOf(w, h, values, type);
        ASSERT_EQ(f->applyFilterReplace(inPlace.get(), 0), 0);
        const auto maskInPlace = std::vector<unsigned char>(f->badPixelMask().data, f->badPixelMask().data + w * h);
        const auto a = valuesOf(copied.get()), b = valuesOf(inPlace.get());
        // Must hold before memcmp, which reads the length of a from both buffers.
        ASSERT_EQ(a.size(), b.size());
        // Comparing bytes is stricter than comparing doubles: it also tells 0.0 from -0.0.
        EXPECT_EQ(std::memcmp(a.data(), b.data(), a.size() * sizeof(double)), 0) << "type " << int(type);
        EXPECT_EQ(maskAfterCopy, maskInPlace) << "type " << int(type);
        // Pixel 5 has coefficient 0, so its product is zero while its source value is not. The
        // rule has to look at the source.
        EXPECT_EQ(maskAfterCopy[5], 0);
        EXPECT_EQ(maskAfterCopy[10 * w + 20], 1);
        EXPECT_EQ(valuesOf(source.get()), values) << "the source stays as it was";
    }
}
