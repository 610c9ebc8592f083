#include "beamhardening.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

bool hasData(const BHMask* mask)
{
    return mask->data.size != 0;
}

// A frame time that a count can be divided by to give a meaningful rate.
bool usableTime(double seconds)
{
    return std::isfinite(seconds) && seconds > 0;
}

// Lower median (the (count + 1) / 2-th smallest value) by bisection over the value range,
// which needs no copy of a mask that may be a whole detector. NaN values have no place in
// an order and are left out, so they can neither stall the bisection nor end it on a value
// that is not in the data; a mask of NaN alone has a NaN median.
double lowerMedian(const double* values, size_t count)
{
    double lo = 0, hi = 0;
    size_t n = 0;
    for (size_t i = 0; i < count; ++i) {
        const double v = values[i];
        if (std::isnan(v))
            continue;
        if (n == 0 || v < lo)
            lo = v;
        if (n == 0 || v > hi)
            hi = v;
        ++n;
    }
    if (n == 0)
        return std::nan("");
    const size_t half = (n + 1) / 2;
    for (;;) {
        double candidate = lo / 2 + hi / 2;
        if (std::isnan(candidate)) // -inf and +inf
            candidate = 0;
        size_t below = 0, above = 0, equal = 0;
        double maxBelow = -INFINITY, minAbove = INFINITY;
        for (size_t i = 0; i < count; ++i) {
            const double v = values[i];
            if (v < candidate) {
                ++below;
                if (v > maxBelow)
                    maxBelow = v;
            } else if (v > candidate) {
                ++above;
                if (v < minAbove)
                    minAbove = v;
            } else if (v == candidate) {
                ++equal;
            }
        }
        if (below <= half) {
            double result = candidate;
            if (below == half)
                result = maxBelow;
            else if (below + equal < half)
                result = minAbove;
            if (above <= half)
                return result;
        }
        // Each step moves an end onto a data value strictly inside the range; should it
        // ever fail to, the range cannot shrink further and the candidate is the answer.
        const double oldLo = lo, oldHi = hi;
        if (above < below)
            hi = maxBelow;
        else
            lo = minAbove;
        if ((lo == oldLo && hi == oldHi) || lo > hi)
            return candidate;
    }
}

} // namespace

namespace bhpixels {

void toLogRates(double* values, size_t count, double time)
{
    for (size_t i = 0; i < count; ++i)
        values[i] = values[i] > 0 ? std::log(values[i] / time) : 0.0;
}

void flatField(double* frame, size_t count, const double* mask, double median)
{
    for (size_t i = 0; i < count; ++i)
        frame[i] = mask[i] == 0 ? 0.0 : frame[i] * median / mask[i];
}

void thickness(double* frame, size_t count, double frameTime, const std::vector<const double*>& logRates,
               const std::vector<double>& thicknesses)
{
    const size_t c = logRates.size();
    const std::vector<const double*>& m = logRates;
    const std::vector<double>& t = thicknesses;
    for (size_t i = 0; i < count; ++i) {
        const double v = frame[i];
        if (v <= 0) {
            frame[i] = 0;
            continue;
        }
        const double L = std::log(v / frameTime);
        // h: -1 above the thinnest mask, else the last mask (thinnest first) of the unbroken
        // run whose values all lie above L.
        ptrdiff_t h = -1;
        if (!(L >= m[0][i])) {
            h = 0;
            while (size_t(h) + 1 < c && L < m[h + 1][i])
                ++h;
        }
        size_t r, s;
        if (h < 0) {
            r = 0;
            s = 1;
        } else if (size_t(h) < c - 1) {
            r = size_t(h);
            s = r + 1;
        } else {
            r = c - 2;
            s = c - 1;
        }
        const double mr = m[r][i], ms = m[s][i];
        frame[i] = ms == mr ? 0.0 : t[r] + (L - mr) * (t[s] - t[r]) / (ms - mr);
    }
}

} // namespace bhpixels

BH::BH(size_t pixelCount)
    : pixelCount(pixelCount)
{
}

BH::~BH()
{
    removeAllMasks();
}

int BH::addMask(const double* data, double thickness, double frameTime)
{
    auto* mask = new BHMask();
    mask->thickness = thickness;
    mask->frameTime = frameTime;
    if (data && pixelCount) {
        mask->data.resize(pixelCount);
        std::memcpy(mask->data.data, data, pixelCount * sizeof(double));
    }
    masks.push_back(mask);
    return 0;
}

int BH::removeMask(size_t index)
{
    if (index >= masks.size())
        return -1;
    delete masks[index];
    masks.erase(masks.begin() + ptrdiff_t(index));
    return 0;
}

void BH::removeAllMasks()
{
    for (BHMask* m : masks)
        delete m;
    masks.clear();
}

void BH::sortMasks()
{
    // A NaN thickness sorts last: a plain "<" is no ordering once NaN is in it, and the
    // sort may then misbehave.
    std::stable_sort(masks.begin(), masks.end(), [](const BHMask* a, const BHMask* b) {
        return !std::isnan(a->thickness) && (std::isnan(b->thickness) || a->thickness < b->thickness);
    });
}

int BH::prepareMasks()
{
    sortMasks();
    if (masks.empty())
        return 0;
    if (masks.size() == 1 && !hasData(masks[0]))
        return -1;

    // The choice between flat field and thickness follows the masks that carry data: a mask
    // added without data must not turn the single real mask into logarithms with no median,
    // which would make the flat field write zeros.
    size_t withData = 0;
    BHMask* only = nullptr;
    for (BHMask* m : masks) {
        if (hasData(m)) {
            ++withData;
            only = m;
        }
    }
    if (withData == 1) {
        only->median = lowerMedian(only->data.data, size_t(only->data.size));
        return 0;
    }

    for (BHMask* m : masks) {
        if (m->prepared || !hasData(m))
            continue;
        if (!usableTime(m->frameTime))
            return -1;
        bhpixels::toLogRates(m->data.data, size_t(m->data.size), m->frameTime);
        m->prepared = true;
    }
    return 0;
}

int BH::filterData(double* frame, double frameTime)
{
    if (!frame && pixelCount)
        return -1;
    if (prepareMasks() == -1)
        return -1;
    std::vector<const BHMask*> used;
    for (const BHMask* m : masks)
        if (hasData(m))
            used.push_back(m);
    if (used.empty())
        return -1;

    if (used.size() == 1) {
        bhpixels::flatField(frame, pixelCount, used[0]->data.data, used[0]->median);
        return 0;
    }

    if (!usableTime(frameTime))
        return -1;
    std::vector<const double*> logRates;
    std::vector<double> thicknesses;
    for (const BHMask* m : used) {
        logRates.push_back(m->data.data);
        thicknesses.push_back(m->thickness);
    }
    bhpixels::thickness(frame, pixelCount, frameTime, logRates, thicknesses);
    return 0;
}

int BH::generateBadPixels(const unsigned char* deviceMask, unsigned char* badPixels, size_t size)
{
    if (!badPixels && size)
        return -1;
    // Masks added without data hold no values to compare and are passed over.
    std::vector<const double*> values;
    size_t maskPixels = 0;
    for (const BHMask* m : masks) {
        if (!hasData(m))
            continue;
        if (values.empty())
            maskPixels = size_t(m->data.size);
        values.push_back(m->data.data);
    }
    // Without masks only the device mask speaks, read the same way as with them (0 is a
    // masked pixel, so a bad one): copied as it is, it would mark exactly the good pixels.
    if (!values.empty() && size != maskPixels)
        return -1;
    if (size)
        std::memset(badPixels, 0, size);
    for (size_t i = 0; i < size; ++i) {
        if (deviceMask && deviceMask[i] == 0) {
            badPixels[i] = 1;
            continue;
        }
        for (size_t j = 0; j + 1 < values.size(); ++j) {
            if (!(values[j][i] > values[j + 1][i])) {
                badPixels[i] = 1;
                break;
            }
        }
    }
    return 0;
}

int BH::interpolateBadPixels(const unsigned char* badPixels, double* frame, size_t width, size_t height)
{
    const size_t n = width * height;
    if (n == 0)
        return 0;
    if (!badPixels || !frame)
        return -1;

    // The pixels still to fill, in raster order; a pass walks only these.
    std::vector<size_t> pending;
    for (size_t i = 0; i < n; ++i)
        if (badPixels[i])
            pending.push_back(i);
    if (pending.size() > n / 2)
        return -1;

    // Usable as a neighbour: good pixels and pixels filled in an earlier pass. A pixel
    // filled in the current pass becomes usable only at the next one, so the result does not
    // depend on the order within a pass.
    std::vector<unsigned char> usable(n, 1);
    for (size_t i : pending)
        usable[i] = 0;

    std::vector<size_t> filled;
    std::vector<size_t> remaining;
    while (!pending.empty()) {
        filled.clear();
        remaining.clear();
        for (size_t i : pending) {
            const size_t x = i % width, y = i / width;
            const size_t x0 = x >= 2 ? x - 2 : 0, x1 = std::min(width - 1, x + 2);
            const size_t y0 = y >= 2 ? y - 2 : 0, y1 = std::min(height - 1, y + 2);
            const size_t window = (x1 - x0 + 1) * (y1 - y0 + 1);
            size_t count = 0;
            double sum = 0, weights = 0;
            for (size_t yy = y0; yy <= y1; ++yy) {
                for (size_t xx = x0; xx <= x1; ++xx) {
                    const size_t k = yy * width + xx;
                    if (!usable[k])
                        continue;
                    const double dx = double(xx) - double(x), dy = double(yy) - double(y);
                    const double w = 1.0 / std::sqrt(dx * dx + dy * dy);
                    ++count;
                    sum += w * frame[k];
                    weights += w;
                }
            }
            if (8 * count > 3 * window) {
                frame[i] = sum / weights;
                filled.push_back(i);
            } else {
                remaining.push_back(i);
            }
        }
        if (filled.empty())
            break;
        for (size_t i : filled)
            usable[i] = 1;
        pending.swap(remaining);
    }
    return 0;
}
