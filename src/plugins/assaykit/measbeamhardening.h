// The beam-hardening correction of the two-threshold material decomposition: masks (frames of
// an absorber of known thickness, each with its acquisition time) that rewrite a sample's frame
// in place, as a flat field with one mask and as equivalent absorber thickness with several.
//
// A mask keeps its measured values beside the logarithms the thickness correction works on:
// whoever saves masks, and the flat field once the other masks are gone, see the values as
// measured, so nothing is ever converted twice. No lock: one thread at a time.
#pragma once

#include <cstdint>
#include <vector>

namespace PluginAssaykit {

class MeasBHMask
{
public:
    virtual ~MeasBHMask() = default;

    // width x height values, row after row: the measured ones until prepared, then
    // ln(value / acqTime), 0 where the value was 0 or less. Empty for a mask without data.
    std::vector<double> data;
    double acqTime = 0;   // seconds
    double thickness = 0; // in the user's unit
    bool prepared = false;
    double median = 0;    // of the measured values, for the flat field
    double threshold = 0; // keV; kept with the mask, not used by the correction
    // The measured values, always (data holds them too until prepared).
    std::vector<double> measured;

    bool hasData() const { return !data.empty(); }
    // Back to the measured values: data holds them again and prepared is cleared.
    void unprepare();
};

template <typename T>
class BeamHardeningT
{
public:
    BeamHardeningT(uint64_t width, uint64_t height) : width(width), height(height) {}
    virtual ~BeamHardeningT() { clearMasks(); }
    BeamHardeningT(const BeamHardeningT&) = delete;
    BeamHardeningT& operator=(const BeamHardeningT&) = delete;

    // Appends mask (owned from now on); null adds an empty slot.
    void addMask(T* mask) { masks.push_back(mask); }
    // Fills slot index, or a new one for index -1 (all ones), with the data (copied only when
    // they hold width x height values), thickness and time, not yet prepared. 0; -1 for
    // another index beyond the list, nothing changed.
    int replaceMask(uint64_t index, std::vector<double>& data, double thickness, double acqTime);
    // Deletes the mask of slot index and closes the gap; an index beyond the list does nothing.
    void removeMask(uint64_t index);
    // Deletes every mask and empties the list.
    void clearMasks();
    // One mask with data: its median; two or more: converts the ones not yet prepared to
    // logarithmic rates. 0; -1 at a mask to convert whose time is 0 (the ones before it stay
    // converted).
    int prepareMasks();
    // Corrects width x height values of data in place, with frame time acqTime (used with two
    // or more masks). 0; -1 with data unchanged when data are shorter than that, no mask holds
    // data, a mask cannot be prepared, or with two or more masks acqTime is 0.
    int filterData(std::vector<double>& data, double acqTime);

    std::vector<T*> masks; // owned; never sorted; a null slot is a row not yet measured
    uint64_t width;
    uint64_t height;

private:
    uint64_t pixelCount() const { return width * height; }
};

} // namespace PluginAssaykit
