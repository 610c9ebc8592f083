/*
 * Rewrites a frame's values by comparing them with a list of absorber masks. filterData drives it:
 * prepareMasks first brings the masks into the form the correction needs, then their number picks
 * the flat field or the thickness conversion. Both steps count only masks that hold data, so form
 * and branch agree. A mask may change form as the list grows or shrinks, which is why its measured
 * values stay beside the working ones.
 */
#include "measbeamhardening.h"

#include "beamhardening.h"
#include "torbenmedian.h"

namespace PluginAssaykit {

void MeasBHMask::unprepare()
{
    // An unprepared mask is left alone: one filled directly may have an empty measured, and
    // copying that would wipe its data.
    if (prepared)
        data = measured;
    prepared = false;
}

template <typename T>
int BeamHardeningT<T>::replaceMask(uint64_t index, std::vector<double>& data, double thickness, double acqTime)
{
    T* mask = nullptr;
    if (index == UINT64_MAX) {
        mask = new T();
        addMask(mask);
    } else if (index < masks.size()) {
        if (!masks[index])
            masks[index] = new T();
        mask = masks[index];
    } else {
        return -1;
    }
    // Values of another length are ignored while thickness and time still change; a new slot then
    // stays without data, and the correction skips it.
    if (data.size() == pixelCount()) {
        mask->data = data;
        mask->measured = data;
        mask->prepared = false;
    }
    mask->thickness = thickness;
    mask->acqTime = acqTime;
    // A new time must convert the measured values again, never the logarithms of the last one.
    mask->unprepare();
    return 0;
}

template <typename T>
void BeamHardeningT<T>::removeMask(uint64_t index)
{
    if (index >= masks.size())
        return;
    delete masks[index];
    masks.erase(masks.begin() + ptrdiff_t(index));
}

template <typename T>
void BeamHardeningT<T>::clearMasks()
{
    for (T* mask : masks)
        delete mask;
    masks.clear();
}

template <typename T>
int BeamHardeningT<T>::prepareMasks()
{
    std::vector<T*> used;
    for (T* mask : masks)
        if (mask && mask->hasData())
            used.push_back(mask);
    if (used.size() == 1) {
        // The one mask left after others were removed may hold logarithms: the flat field
        // works on the measured values.
        used[0]->unprepare();
        used[0]->median = getMedianTorben(used[0]->data, 1.0, 0.0);
        return 0;
    }
    for (T* mask : used) {
        if (mask->prepared)
            continue;
        if (mask->acqTime == 0)
            return -1;
        // A mask filled directly, not through replaceMask, keeps its measured values now.
        if (mask->measured.size() != mask->data.size())
            mask->measured = mask->data;
        // The flag set below makes this run once per fill: a value of 200 over 2 s becomes
        // ln(100), about 4.6, and a second pass would convert that again.
        bhpixels::toLogRates(mask->data.data(), mask->data.size(), mask->acqTime);
        mask->prepared = true;
    }
    return 0;
}

template <typename T>
int BeamHardeningT<T>::filterData(std::vector<double>& data, double acqTime)
{
    const uint64_t n = pixelCount();
    if (data.size() < n)
        return -1;
    if (prepareMasks() != 0)
        return -1;
    // These pointers reach into the masks' own arrays, so they are collected only after
    // prepareMasks, which may reassign data.
    std::vector<const double*> logRates;
    std::vector<double> thicknesses;
    const T* only = nullptr;
    for (const T* mask : masks) {
        if (mask && mask->hasData()) {
            only = mask;
            logRates.push_back(mask->data.data());
            thicknesses.push_back(mask->thickness);
        }
    }
    if (logRates.empty())
        return -1;
    if (logRates.size() == 1) {
        bhpixels::flatField(data.data(), n, only->data.data(), only->median);
        return 0;
    }
    if (acqTime == 0)
        return -1;
    bhpixels::thickness(data.data(), n, acqTime, logRates, thicknesses);
    return 0;
}

template class BeamHardeningT<MeasBHMask>;

} // namespace PluginAssaykit
