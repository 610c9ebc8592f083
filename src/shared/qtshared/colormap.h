// Colour maps of the pixel views, and the rule that turns a pixel value into a colour.
// Colours are 32-bit values: alpha in the top byte, then red, green and blue (blue in the low
// byte). Maps are plain objects without Qt; like the widgets that use them they belong to the
// GUI thread and take no locks.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

// An opaque colour from its three channels (each 0-255).
constexpr uint32_t zvRgb(uint32_t r, uint32_t g, uint32_t b)
{
    return 0xFF000000u | (r << 16) | (g << 8) | b;
}

// A table of colours plus the colours that mark values under and over the range and special
// pixels. Predefined tables hold count + 1 entries: the last one repeats entry count - 1, so
// that an index rounded one step too far still finds a colour.
class ColorMap
{
public:
    enum DefaultColorMap : uint32_t {
        Gray = 0,
        Jet = 1,
        JetWhite = 2,
        Hot = 3,
        Cool = 4,
        HSL = 5,
        CoolWarm = 6,
        InvertedGray = 7,
        Tracking = 8,
    };

    // Builds the predefined map (a value outside 0-8 leaves an empty map: count 0).
    explicit ColorMap(DefaultColorMap map);
    // Adopts colors (allocated with new[]; freed here with delete[]) as a table of count
    // colours; the marker colours are transparent black. A null array gives an empty map.
    // getDefaultColorMap reports Gray for such a map: it has no predefined counterpart.
    ColorMap(unsigned int* colors, unsigned int count);
    virtual ~ColorMap();
    ColorMap(const ColorMap&) = delete;
    ColorMap& operator=(const ColorMap&) = delete;

    // Replaces the table by a predefined one; a value outside 0-8 changes nothing. A plain map
    // asked for Tracking builds HSL (the tracking colours need TrackingColorMap).
    virtual void setColorMap(DefaultColorMap map);
    virtual unsigned int getCount() const;
    // One 8-bit channel of table entry index; 0 for an index outside the table.
    virtual int red(int index) const;
    virtual int green(int index) const;
    virtual int blue(int index) const;
    virtual unsigned int getUnderRangeColor() const;
    virtual unsigned int getOverRangeColor() const;
    virtual unsigned int getSpecialColor() const;
    // The table; owned by the map and valid until the map is rebuilt or destroyed.
    virtual unsigned int* getColors() const;
    // Copies count colours from src into the table and makes count the number of colours.
    // A table too small for them is replaced by one of count + 1 entries (the last repeating
    // src[count - 1]); a null src changes nothing.
    virtual void setColors(unsigned int* src, unsigned int count);
    virtual DefaultColorMap getDefaultColorMap() const;
    // The colour of a value for maps that compute colours (decodesValues); 0 here.
    virtual unsigned int decodeColor(double value, double minimum, double maximum) const;

    // Builders of Jet, JetWhite and CoolWarm.
    void setJetMap();
    void setJetMapWhite();
    void setCoolWarm();

    // Number of table entries in use, n of the colour rule.
    unsigned int count = 0;
    unsigned int* colors = nullptr;
    unsigned int underRangeColor = 0;
    unsigned int overRangeColor = 0;
    unsigned int specialColor = 0;
    // When set, every pixel's colour comes from decodeColor instead of the table.
    bool decodesValues = false;
    DefaultColorMap defaultColorMap = Gray;

protected:
    ColorMap() = default;
    // Frees the table and allocates one of n colours plus the guard entry; sets count.
    void allocateTable(unsigned int n);
    // Sets the guard entry (entry count) to a copy of entry count - 1.
    void setGuard();
    void setMarkers(uint32_t under, uint32_t over, uint32_t special);

    // Number of entries colors points to (count + 1 for tables built here).
    unsigned int entries = 0;
};

// The education view's map: each colour is computed from the value through one curve per
// channel, channel = 255 * min(1, f / factor)^gamma with f = (value - minimum) / maximum.
class TrackingColorMap : public ColorMap
{
public:
    TrackingColorMap();
    ~TrackingColorMap() override;

    // Black for the minimum and below it; all channels 255 above the maximum and for a value
    // that is not a number. A maximum of 0 saturates every value above the minimum.
    unsigned int decodeColor(double value, double minimum, double maximum) const override;
    // Stores the factors (a factor of 0 becomes 1.0) and gammas and refills the table.
    void setFactsAndGamma(double redFactor, double greenFactor, double blueFactor, double redGamma,
                          double greenGamma, double blueGamma);
    // Refills the 768-colour table: entry i = decodeColor(i, 0, 768).
    void fillColors();

    double redFactor = 1.0;
    double greenFactor = 0.05;
    double blueFactor = 0.1;
    double redGamma = 0.1;
    double greenGamma = 0.5;
    double blueGamma = 2.0;
};

// What the colour rule needs of an image besides its map.
struct ColorRuleSettings {
    double minimum = 0;
    double maximum = 1;
    bool logScale = false;
    // Gamma setting g: exponent 1 + g above 0, none at 0, -1 / g below 0.
    double gamma = 0;
    bool showUnderRange = false;
    bool showOverRange = false;
    // The values are packed colours (their low 24 bits), not intensities.
    bool rgbData = false;
};

// The value-to-colour rule of the pixel image, prepared once per painting (prepare) and then
// applied to every pixel (color). Log and gamma scales look the table index up among
// precomputed value thresholds instead of taking a logarithm or a power per pixel; the
// thresholds are placed so that the index is the one the formula gives.
class ColorRule
{
public:
    // Returns false when nothing is to be painted: the step (maximum - minimum) / (n - 1) is
    // 0, the log step is 0, or a table map has no colour. The map must outlive the painting.
    bool prepare(const ColorMap& map, const ColorRuleSettings& settings);

    // The colour of value v; special: the pixel's mask marks it special (and special pixels
    // are shown).
    uint32_t color(double v, bool special) const
    {
        if (decodes_)
            return special ? special_ : map_->decodeColor(v, lo_, hi_);
        if (rgb_)
            return special ? special_ : packedColor(v);
        if (v != v)
            return over_;
        if (special)
            return special_;
        if (!(lo_ < hi_))
            return 0;
        if (v > hi_)
            return over_;
        if (v < lo_)
            return under_;
        return table_[tableIndex(v - lo_)];
    }

    // Colours of count pixels: out[k] is the colour of values[start + k * stride], special when
    // mask is given and mask[start + k * stride] equals specialValue. The same colours as
    // color(), in one tight loop per mode.
    void colorRow(const double* values, const unsigned char* mask, int32_t specialValue, long long start,
                  long long stride, int count, uint32_t* out) const;

    // Table index of a value d above the minimum (0 <= d <= maximum - minimum), always inside
    // 0 ... n - 1.
    unsigned int tableIndex(double d) const
    {
        switch (mode_) {
        case Mode::Linear:
            return clampIndex(d / step_ + 0.5);
        case Mode::Thresholds:
            return thresholdIndex(d);
        case Mode::Constant:
            break;
        }
        return 0;
    }

    // The index the log or gamma formula gives, computed directly (clamped into the table).
    unsigned int formulaIndex(double d) const { return clampIndex(rawIndex(d)); }

private:
    enum class Mode { Linear, Thresholds, Constant };

    unsigned int clampIndex(double f) const
    {
        if (!(f > 0))
            return 0;
        if (f >= last_)
            return lastIndex_;
        return static_cast<unsigned int>(f);
    }
    static uint32_t packedColor(double v);
    double rawIndex(double d) const;
    // The lookup of thresholdIndex on plain values, so that a loop can keep them in registers.
    struct ThresholdLookup {
        const double* thresholds;
        const uint32_t* binFirst;
        uint64_t lastBin;
        uint64_t keyLo;
        unsigned int shift;

        unsigned int operator()(double d) const
        {
            uint64_t bits;
            std::memcpy(&bits, &d, sizeof bits);
            // d is never below 0; clearing the sign makes -0.0 sort as 0. Values below the
            // first bin fall into it: its first threshold still lies above them.
            bits &= ~(uint64_t(1) << 63);
            uint64_t key = bits >> shift;
            key = key < keyLo ? keyLo : key;
            const uint64_t bin = key - keyLo < lastBin ? key - keyLo : lastBin;
            unsigned int k = binFirst[bin];
            // A bin mostly holds one threshold or none: take that step without a branch,
            // then walk on in the rare bin that holds more.
            k += thresholds[k + 1] <= d;
            while (thresholds[k + 1] <= d)
                ++k;
            return k;
        }
    };
    ThresholdLookup thresholdLookup() const
    {
        return {thresholds_.data(), binFirst_.data(), binFirst_.size() - 1, keyLo_, shift_};
    }
    unsigned int thresholdIndex(double d) const { return thresholdLookup()(d); }
    template <Mode mode, bool withMask>
    void tableRow(const double* values, const unsigned char* mask, int32_t specialValue, long long start,
                  long long stride, int count, uint32_t* out) const;
    void buildThresholds(double dMax);
    double guessThreshold(unsigned int k) const;
    double findThreshold(unsigned int k, double guess, double dMax) const;

    const ColorMap* map_ = nullptr;
    const unsigned int* table_ = nullptr;
    bool decodes_ = false;
    bool rgb_ = false;
    bool log_ = false;
    uint32_t under_ = 0;
    uint32_t over_ = 0;
    uint32_t special_ = 0;
    double lo_ = 0;
    double hi_ = 1;
    double step_ = 1;
    double range_ = 1;
    double logRange_ = 0; // L
    double logStep_ = 0;  // L / (n - 1)
    double power_ = 0;    // exponent p
    unsigned int lastIndex_ = 0;
    double last_ = 0; // lastIndex_ as a double
    Mode mode_ = Mode::Linear;

    // thresholds_[k]: smallest d whose index is at least k (k = 1 ... n - 1); thresholds_[n]
    // is infinite and ends every search. Bins of the bit pattern of d (shifted by shift_,
    // from keyLo_) give binFirst_: the number of thresholds surely passed in the bin.
    std::vector<double> thresholds_;
    std::vector<uint32_t> binFirst_;
    uint64_t keyLo_ = 0;
    unsigned int shift_ = 0;
};
