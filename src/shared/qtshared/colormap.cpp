/*
 * Turns matrix values into packed pixel colours. A ColorMap owns a colour table with a guard entry
 * behind it and three marker colours for under range, over range and special pixels;
 * TrackingColorMap can also compute a colour from the value itself. ColorRule::prepare takes the
 * table pointer, markers and range from a map and chooses how to find an index; colorRow then
 * colours a strided run of values. prepare must have returned true first, and must run again once
 * the map replaces its table, because the rule keeps a bare pointer. For log scale and gamma it
 * tabulates beforehand where the index steps up.
 */
#include "colormap.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>

namespace {

struct Rgb {
    uint8_t r, g, b;
};

// The diverging blue-grey-red ramp: the colours at its knots, and straight lines between
// them (rounded to the nearest channel value).
constexpr std::array<std::pair<int, Rgb>, 18> kCoolWarmKnots{{
    {0, {59, 76, 192}},     {16, {77, 104, 215}},   {32, {98, 130, 234}},   {48, {119, 154, 247}},
    {64, {141, 176, 254}},  {80, {163, 194, 255}},  {96, {184, 208, 249}},  {112, {204, 217, 238}},
    {127, {220, 221, 222}}, {128, {221, 221, 221}}, {144, {236, 211, 197}}, {160, {245, 196, 173}},
    {176, {247, 177, 148}}, {192, {244, 154, 123}}, {208, {236, 127, 99}},  {224, {222, 96, 77}},
    {240, {203, 62, 56}},   {255, {181, 11, 39}},
}};

// Each segment is filled with both ends included, so an inner knot is written twice, both times
// with exactly its own colour.
constexpr std::array<Rgb, 256> makeCoolWarm()
{
    std::array<Rgb, 256> out{};
    for (size_t k = 0; k + 1 < kCoolWarmKnots.size(); ++k) {
        const int i0 = kCoolWarmKnots[k].first, i1 = kCoolWarmKnots[k + 1].first;
        const Rgb c0 = kCoolWarmKnots[k].second, c1 = kCoolWarmKnots[k + 1].second;
        for (int i = i0; i <= i1; ++i) {
            auto lerp = [&](int a, int b) {
                // Doubling both terms keeps den / 2 exact for the odd gaps (112-127, 127-128,
                // 240-255). Example: red at i = 4 goes from 59 towards 77 over 16 steps, so num =
                // 144, den = 32, q = 160 / 32 = 5 and the result is 64 (63.5 rounded up).
                int num = (b - a) * (i - i0) * 2;
                int den = (i1 - i0) * 2;
                // Rounded to nearest, halves away from zero.
                int q = num >= 0 ? (num + den / 2) / den : -((-num + den / 2) / den);
                return static_cast<uint8_t>(a + q);
            };
            out[static_cast<size_t>(i)] = {lerp(c0.r, c1.r), lerp(c0.g, c1.g), lerp(c0.b, c1.b)};
        }
    }
    return out;
}

constexpr std::array<Rgb, 256> COOL_WARM_VALS = makeCoolWarm();

// Expects i in 0-255. Every branch changes a channel by 4 per step and starts near where the last
// one ended: blue climbs from 130 to 254 at i = 31, then stays at 255 while green rises from 0 at
// i = 32. The last entry is red 131.
uint32_t jetColor(unsigned int i)
{
    if (i < 32)
        return zvRgb(0, 0, 130 + 4 * i);
    if (i < 96)
        return zvRgb(0, 4 * (i - 32), 255);
    if (i < 160) {
        unsigned int k = i - 96;
        return zvRgb(4 * k, 255, 255 - 4 * k);
    }
    if (i < 224)
        return zvRgb(255, 255 - 4 * (i - 160), 0);
    return zvRgb(255 - 4 * (i - 224), 0, 0);
}

uint32_t hslColor(unsigned int i)
{
    // Six hue segments of 140.8 entries each. The largest index used, 767, gives a = 5.45, so the
    // map stops in the last segment, before it returns to its first red.
    double a = i / 844.8 * 6;
    int s = static_cast<int>(a);
    double x = (a - s) * 0.9;
    // up runs from 12 to 243 and down from 243 to 12 within a segment, matching the constants 12
    // and 243 below, so neighbouring segments join without a jump.
    auto up = static_cast<uint32_t>((x + 0.05) * 256);
    auto down = static_cast<uint32_t>((0.95 - x) * 256);
    switch (s) {
    case 0:
        return zvRgb(243, up, 12);
    case 1:
        return zvRgb(down, 243, 12);
    case 2:
        return zvRgb(12, 243, up);
    case 3:
        return zvRgb(12, down, 243);
    case 4:
        return zvRgb(up, 12, 243);
    default:
        return zvRgb(243, 12, down);
    }
}

// One channel of the tracking map: 255 * min(1, f / factor)^gamma, kept inside 0-255.
uint32_t trackingChannel(double f, double factor, double gamma)
{
    double q = f / factor;
    // Written as a negation so that a NaN quotient also becomes 0.
    if (!(q > 0))
        q = 0;
    if (q > 1)
        q = 1;
    // The result is truncated, not rounded: f = 0.5 with factor 1 and gamma 2 gives 63.75, hence
    // 63. A negative gamma at q = 0 gives infinity, which the test for 255 below catches before
    // the cast.
    double c = 255 * std::pow(q, gamma);
    if (!(c >= 0))
        return 0;
    if (c >= 255)
        return 255;
    return static_cast<uint32_t>(c);
}

// For doubles that are not negative, the bit patterns sort like the values, and adding 1 to a
// pattern gives the next larger double. The threshold search and the bins rely on this, so pass no
// negative value.
uint64_t orderedBits(double d)
{
    uint64_t bits;
    std::memcpy(&bits, &d, sizeof bits);
    return bits;
}

double fromBits(uint64_t bits)
{
    double d;
    std::memcpy(&d, &bits, sizeof d);
    return d;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// ColorMap

ColorMap::ColorMap(DefaultColorMap map)
{
    setColorMap(map);
}

// Takes ownership of colors_, which must come from new[] because the destructor deletes it. No
// guard entry is added here: entries equals count_.
ColorMap::ColorMap(unsigned int* colors_, unsigned int count_)
{
    if (colors_) {
        colors = colors_;
        count = count_;
        entries = count_;
    }
}

ColorMap::~ColorMap()
{
    delete[] colors;
}

// Frees the old table, so pointers from getColors or held by a ColorRule become invalid. The new
// entries are uninitialised: the caller must fill the first n and then call setGuard. count leaves
// out the guard, entries includes it.
void ColorMap::allocateTable(unsigned int n)
{
    delete[] colors;
    colors = new unsigned int[size_t(n) + 1];
    count = n;
    entries = n + 1;
}

// Repeats the last colour at index count, so an index one past the end still reads a valid colour.
// Needs entries to be larger than count.
void ColorMap::setGuard()
{
    colors[count] = count > 0 ? colors[count - 1] : 0;
}

void ColorMap::setMarkers(uint32_t under, uint32_t over, uint32_t special)
{
    underRangeColor = under;
    overRangeColor = over;
    specialColor = special;
}

void ColorMap::setColorMap(DefaultColorMap map)
{
    switch (map) {
    case Gray:
    case InvertedGray:
        allocateTable(256);
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t v = map == Gray ? i : 255 - i;
            colors[i] = zvRgb(v, v, v);
        }
        setMarkers(zvRgb(0, 255, 0), zvRgb(255, 0, 0), zvRgb(0, 0, 255));
        break;
    case Jet:
        setJetMap();
        return;
    case JetWhite:
        setJetMapWhite();
        return;
    case Hot:
        // Three ramps of 256 entries: black to red, red to yellow, yellow to white.
        allocateTable(768);
        for (uint32_t i = 0; i < 256; ++i) {
            colors[i] = zvRgb(i, 0, 0);
            colors[256 + i] = zvRgb(255, i, 0);
            colors[512 + i] = zvRgb(255, 255, i);
        }
        setMarkers(zvRgb(0, 255, 0), zvRgb(0, 255, 255), zvRgb(0, 0, 255));
        break;
    case Cool:
        allocateTable(256);
        for (uint32_t i = 0; i < 256; ++i)
            colors[i] = zvRgb(i, 255 - i, 255);
        setMarkers(zvRgb(0, 255, 0), zvRgb(255, 0, 0), zvRgb(0, 0, 255));
        break;
    case HSL:
    case Tracking:
        allocateTable(768);
        for (uint32_t i = 0; i < 768; ++i)
            colors[i] = hslColor(i);
        setMarkers(zvRgb(0, 0, 0), zvRgb(255, 255, 255), zvRgb(0, 0, 255));
        // This class has no table of its own for Tracking, so the request is built and recorded as
        // HSL. TrackingColorMap sets Tracking itself.
        map = HSL;
        break;
    case CoolWarm:
        setCoolWarm();
        return;
    default:
        // An unknown map number leaves table, markers and recorded map as they were.
        return;
    }
    setGuard();
    defaultColorMap = map;
}

void ColorMap::setJetMap()
{
    allocateTable(256);
    for (uint32_t i = 0; i < 256; ++i)
        colors[i] = jetColor(i);
    setGuard();
    setMarkers(zvRgb(0, 0, 0), zvRgb(255, 255, 255), zvRgb(0, 0, 255));
    defaultColorMap = Jet;
}

void ColorMap::setJetMapWhite()
{
    // One entry more than Jet: index 0 is white and the jet colours move up by one, so entry 256
    // holds jetColor(255).
    allocateTable(257);
    colors[0] = zvRgb(255, 255, 255);
    for (uint32_t i = 1; i < 257; ++i)
        colors[i] = jetColor(i - 1);
    setGuard();
    setMarkers(zvRgb(0, 0, 0), zvRgb(204, 11, 191), zvRgb(0, 0, 255));
    defaultColorMap = JetWhite;
}

void ColorMap::setCoolWarm()
{
    allocateTable(256);
    for (uint32_t i = 0; i < 256; ++i) {
        const Rgb& c = COOL_WARM_VALS[i];
        colors[i] = zvRgb(c.r, c.g, c.b);
    }
    setGuard();
    setMarkers(zvRgb(0, 0, 0), zvRgb(0, 255, 0), zvRgb(0, 255, 255));
    defaultColorMap = CoolWarm;
}

unsigned int ColorMap::getCount() const
{
    return count;
}

int ColorMap::red(int index) const
{
    // Checked against entries rather than count, so the guard can be read too; any other index
    // gives 0. Red lies in bits 16-23, green in 8-15 and blue in 0-7.
    return index >= 0 && unsigned(index) < entries ? int((colors[index] >> 16) & 0xFF) : 0;
}

int ColorMap::green(int index) const
{
    return index >= 0 && unsigned(index) < entries ? int((colors[index] >> 8) & 0xFF) : 0;
}

int ColorMap::blue(int index) const
{
    return index >= 0 && unsigned(index) < entries ? int(colors[index] & 0xFF) : 0;
}

unsigned int ColorMap::getUnderRangeColor() const
{
    return underRangeColor;
}

unsigned int ColorMap::getOverRangeColor() const
{
    return overRangeColor;
}

unsigned int ColorMap::getSpecialColor() const
{
    return specialColor;
}

unsigned int* ColorMap::getColors() const
{
    return colors;
}

// Copies the colours, so src stays with the caller. A null src is ignored, and the markers and the
// recorded map do not change.
void ColorMap::setColors(unsigned int* src, unsigned int count_)
{
    if (!src)
        return;
    if (count_ > entries) {
        // More colours than the table holds: a new table with its guard entry.
        allocateTable(count_);
        std::copy(src, src + count_, colors);
        setGuard();
        return;
    }
    std::copy(src, src + count_, colors);
    count = count_;
}

ColorMap::DefaultColorMap ColorMap::getDefaultColorMap() const
{
    return defaultColorMap;
}

unsigned int ColorMap::decodeColor(double, double, double) const
{
    return 0;
}

// ---------------------------------------------------------------------------------------------
// TrackingColorMap

TrackingColorMap::TrackingColorMap()
{
    allocateTable(768);
    setMarkers(zvRgb(0, 255, 0), zvRgb(0, 255, 255), zvRgb(0, 0, 255));
    decodesValues = true;
    defaultColorMap = Tracking;
    fillColors();
}

TrackingColorMap::~TrackingColorMap() = default;

unsigned int TrackingColorMap::decodeColor(double value, double minimum, double maximum) const
{
    // Keeps the minimum black whatever the gammas are: with gamma 0, pow(0, 0) is 1 and the
    // channel would be 255. It also avoids 0 / 0 when both limits are 0.
    if (value == minimum)
        return zvRgb(0, 0, 0);
    // The third argument is the range maximum, not the range width.
    double f = value != value ? std::numeric_limits<double>::infinity() : (value - minimum) / maximum;
    // A NaN value arrives here with f infinite, so every channel with a positive factor is full.
    return zvRgb(trackingChannel(f, redFactor, redGamma), trackingChannel(f, greenFactor, greenGamma),
                 trackingChannel(f, blueFactor, blueGamma));
}

void TrackingColorMap::setFactsAndGamma(double redFactor_, double greenFactor_, double blueFactor_,
                                        double redGamma_, double greenGamma_, double blueGamma_)
{
    // The factors are divisors in trackingChannel, so 0 is replaced by 1. The table is refilled at
    // the end to stay in step with decodeColor.
    redFactor = redFactor_ == 0 ? 1.0 : redFactor_;
    greenFactor = greenFactor_ == 0 ? 1.0 : greenFactor_;
    blueFactor = blueFactor_ == 0 ? 1.0 : blueFactor_;
    redGamma = redGamma_;
    greenGamma = greenGamma_;
    blueGamma = blueGamma_;
    fillColors();
}

void TrackingColorMap::fillColors()
{
    // setColorMap can leave a smaller table behind; 769 is 768 colours plus the guard. The table
    // samples the formula at f = i / 768, so entry 384 is the colour for f = 0.5.
    if (entries < 769)
        allocateTable(768);
    count = 768;
    for (uint32_t i = 0; i < 768; ++i)
        colors[i] = decodeColor(i, 0, 768);
    setGuard();
}

// ---------------------------------------------------------------------------------------------
// ColorRule

uint32_t ColorRule::packedColor(double v)
{
    // The integer part of the value carries the colour in its low 24 bits.
    uint32_t bits = 0;
    // The limits lie just inside the int64_t range, outside which the cast is undefined. Larger
    // values and NaN keep bits at 0 and come out opaque black. Example: 65280.7 becomes 0x00FF00,
    // so the pixel is 0xFF00FF00.
    if (v > -9.2e18 && v < 9.2e18)
        bits = static_cast<uint32_t>(static_cast<int64_t>(v));
    return 0xFF000000u | bits;
}

// Returns false when the range is empty, when its logarithmic width is 0 or when a table is needed
// but has no colours. The map must outlive the rule, which stores its address.
bool ColorRule::prepare(const ColorMap& map, const ColorRuleSettings& s)
{
    map_ = &map;
    table_ = map.colors;
    decodes_ = map.decodesValues;
    rgb_ = s.rgbData;
    log_ = s.logScale;
    lo_ = s.minimum;
    hi_ = s.maximum;
    special_ = map.specialColor;

    unsigned int n = map.count;
    range_ = hi_ - lo_;
    // n colours have n - 1 steps between them: with 256 colours over 0 to 255 the step is 1, and a
    // difference of 100.4 gives index 100 after adding 0.5 and truncating.
    step_ = n >= 2 ? range_ / (n - 1) : range_;
    if (step_ == 0)
        return false;
    if (log_) {
        // A limit of 0 counts as logarithm 0. The range 0 to 1000 therefore has a logarithmic
        // width of 3, while 0 to 1 has none and is refused below.
        double lHi = hi_ == 0 ? 0 : std::log10(hi_);
        double lLo = lo_ == 0 ? 0 : std::log10(lo_);
        logRange_ = lHi - lLo;
        logStep_ = n >= 2 ? logRange_ / (n - 1) : logRange_;
        if (logStep_ == 0)
            return false;
    }
    double g = s.gamma;
    // 0 stands for no gamma. Gamma 1 gives exponent 2, which turns x = 0.5 into 0.25; gamma -2
    // gives 0.5, which turns x = 0.25 into 0.5.
    power_ = g > 0 ? 1 + g : (g < 0 ? -1 / g : 0);

    // Neither case uses the table, so mode_ is not set here; colorRow checks both flags before it
    // looks at mode_.
    if (decodes_ || rgb_)
        return true;
    if (n == 0 || !table_)
        return false;
    lastIndex_ = n - 1;
    last_ = lastIndex_;
    // With a warning switched off, values outside the range take the end colour of the table
    // instead of the marker.
    over_ = s.showOverRange ? map.overRangeColor : table_[n - 1];
    under_ = s.showUnderRange ? map.underRangeColor : table_[0];

    if (n == 1) {
        mode_ = Mode::Constant;
    } else if (!log_ && power_ == 0) {
        mode_ = Mode::Linear;
    } else {
        mode_ = Mode::Thresholds;
        buildThresholds(range_);
    }
    return true;
}

// The index formula before clamping, for log scale and gamma. Logarithms of values below 1
// (d < 1 above the minimum) count as 0, so those values take the first colour.
double ColorRule::rawIndex(double d) const
{
    if (power_ == 0) {
        if (!log_)
            return d / step_ + 0.5;
        if (d == 0)
            return 0;
        return std::max(0.0, std::log10(d)) / logStep_ + 0.5;
    }
    double x;
    if (log_)
        x = d == 0 ? 0 : std::max(0.0, std::log10(d)) / logRange_;
    else
        x = d / range_;
    // Also turns a NaN into 0, so pow never gets a negative base.
    if (!(x > 0))
        x = 0;
    // No 0.5 is added here, unlike in the branch without gamma; guessThreshold inverts each form
    // accordingly.
    return std::pow(x, power_) * last_;
}

// Inverts rawIndex to estimate where index k begins. Example without log scale: k = 64, last_ =
// 255, exponent 2 and range 100 give sqrt(0.251) * 100, about 50.1. Rounding can put this a few
// doubles off, which findThreshold corrects.
double ColorRule::guessThreshold(unsigned int k) const
{
    double frac = double(k) / last_;
    if (power_ == 0) // log scale, p = 0
        return std::pow(10.0, (k - 0.5) * logStep_);
    double x = std::pow(frac, 1 / power_);
    if (log_)
        return std::pow(10.0, logRange_ * x);
    return range_ * x;
}

// The smallest d >= 0 whose index is at least k, near the guess; dMax has index >= k.
double ColorRule::findThreshold(unsigned int k, double guess, double dMax) const
{
    auto reaches = [&](double d) { return formulaIndex(d) >= k; };
    // Index 0 at d = 0 for every k >= 1; dMax reaches k. Search between two bit patterns.
    uint64_t below = 0;
    uint64_t atOrAbove = orderedBits(dMax);
    if (guess >= 0 && guess <= dMax) {
        uint64_t g = orderedBits(guess);
        // The guess is usually within a few doubles of the answer, so up to 8 neighbours are tried
        // before bisecting. Both walks keep the invariant that below does not reach k and
        // atOrAbove does.
        constexpr int kWalk = 8;
        if (reaches(guess)) {
            atOrAbove = g;
            for (int i = 0; i < kWalk && atOrAbove > 0; ++i) {
                if (!reaches(fromBits(atOrAbove - 1)))
                    return fromBits(atOrAbove);
                --atOrAbove;
            }
        } else {
            below = g;
            for (int i = 0; i < kWalk && below + 1 < atOrAbove; ++i) {
                if (reaches(fromBits(below + 1)))
                    return fromBits(below + 1);
                ++below;
            }
        }
    }
    // Halves the gap until the two patterns are neighbours, at most about 63 rounds even when the
    // guess was unusable (NaN or beyond dMax).
    while (atOrAbove - below > 1) {
        uint64_t mid = below + (atOrAbove - below) / 2;
        if (reaches(fromBits(mid)))
            atOrAbove = mid;
        else
            below = mid;
    }
    return fromBits(atOrAbove);
}

void ColorRule::buildThresholds(double dMax)
{
    // With log scale or gamma the index never falls as d grows, so it is the number of
    // thresholds at or below d.
    if (!(dMax > 0) || !std::isfinite(dMax) || formulaIndex(dMax) == 0) {
        mode_ = Mode::Constant;
        return;
    }
    const double inf = std::numeric_limits<double>::infinity();
    // Indices that dMax does not reach keep infinity, and one more infinity follows the last
    // index, so no finite difference counts them.
    thresholds_.assign(size_t(lastIndex_) + 2, inf);
    thresholds_[0] = 0;
    const unsigned int reachable = formulaIndex(dMax);
    for (unsigned int k = 1; k <= reachable; ++k) {
        double t = findThreshold(k, guessThreshold(k), dMax);
        thresholds_[k] = std::max(t, thresholds_[k - 1]);
    }

    // Bins over the bit patterns from the first threshold to dMax: at most kMaxBins, so that
    // a bin rarely holds more than one threshold.
    constexpr uint64_t kMaxBins = 4096;
    const uint64_t first = orderedBits(thresholds_[1]);
    const uint64_t top = orderedBits(dMax);
    shift_ = 0;
    // Example: from 1 to 1024 the patterns differ by 10 exponent steps of 2^52. A shift of 44
    // brings that to 2560, the first value below 4096, and gives 2561 bins.
    while (shift_ < 63 && (top >> shift_) - (first >> shift_) >= kMaxBins)
        ++shift_;
    keyLo_ = first >> shift_;
    const size_t bins = size_t((top >> shift_) - keyLo_ + 1);
    binFirst_.assign(bins, 0);
    unsigned int k = 1; // thresholds whose key lies below the bin's: k - 1
    for (size_t b = 0; b < bins; ++b) {
        // k carries on from bin to bin because the thresholds ascend, so the whole fill is one
        // pass. With threshold keys 10, 10 and 13, the bins for keys 10 to 13 get 0, 2, 2 and 2.
        while (k <= reachable && (orderedBits(thresholds_[k]) >> shift_) < keyLo_ + b)
            ++k;
        binFirst_[b] = k - 1;
    }
}

// Mode and mask are template parameters, so the pixel loop does not test them. Stepping by stride
// lets the same loop read along a row or a column of the matrix. In Constant mode the index stays
// 0.
template <ColorRule::Mode mode, bool withMask>
void ColorRule::tableRow(const double* values, const unsigned char* mask, int32_t specialValue, long long start,
                         long long stride, int count, uint32_t* out) const
{
    // Locals, so the stores into out cannot make the compiler reload them.
    const double lo = lo_, hi = hi_, step = step_;
    const unsigned int* table = table_;
    const uint32_t under = under_, over = over_, special = special_;
    ThresholdLookup lookup{};
    if constexpr (mode == Mode::Thresholds)
        lookup = thresholdLookup();
    long long idx = start;
    for (int k = 0; k < count; ++k, idx += stride) {
        const double v = values[idx];
        uint32_t c;
        if (v >= lo && v <= hi) {
            const double d = v - lo;
            unsigned int index = 0;
            if constexpr (mode == Mode::Linear) {
                // 0 <= d <= maximum - minimum, so d / step + 0.5 stays below n: no clamp.
                index = static_cast<unsigned int>(d / step + 0.5);
            } else if constexpr (mode == Mode::Thresholds) {
                index = lookup(d);
            }
            c = table[index];
        } else if (v > hi) {
            c = over;
        } else if (v < lo) {
            c = under;
        } else {
            out[k] = over; // not a number: over range, even for a special pixel
            continue;
        }
        if constexpr (withMask) {
            // The mask wins over in-range, under and over colours alike. The byte is compared as
            // an int, so a specialValue outside 0-255 matches nothing.
            if (mask[idx] == specialValue)
                c = special;
        }
        out[k] = c;
    }
}

void ColorRule::colorRow(const double* values, const unsigned char* mask, int32_t specialValue, long long start,
                         long long stride, int count, uint32_t* out) const
{
    // The table loops need lo_ < hi_; the negated test also sends NaN limits down this slower
    // path, where color decides each pixel. A null mask means no pixel is special.
    if (decodes_ || rgb_ || !(lo_ < hi_)) {
        long long idx = start;
        for (int k = 0; k < count; ++k, idx += stride)
            out[k] = color(values[idx], mask && mask[idx] == specialValue);
        return;
    }
    switch (mode_) {
    case Mode::Linear:
        return mask ? tableRow<Mode::Linear, true>(values, mask, specialValue, start, stride, count, out)
                    : tableRow<Mode::Linear, false>(values, mask, specialValue, start, stride, count, out);
    case Mode::Thresholds:
        return mask ? tableRow<Mode::Thresholds, true>(values, mask, specialValue, start, stride, count, out)
                    : tableRow<Mode::Thresholds, false>(values, mask, specialValue, start, stride, count, out);
    case Mode::Constant:
        return mask ? tableRow<Mode::Constant, true>(values, mask, specialValue, start, stride, count, out)
                    : tableRow<Mode::Constant, false>(values, mask, specialValue, start, stride, count, out);
    }
}
