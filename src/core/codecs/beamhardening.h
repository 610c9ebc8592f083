// Beam-hardening correction: each pixel is calibrated with frames taken through absorbers of
// known thickness (masks), and a measured frame becomes an image of equivalent absorber
// thickness by interpolating between the masks in the logarithm of the count rate. With a
// single mask it is a flat-field correction. Also finds pixels whose masks contradict each
// other and fills bad pixels of a frame from their neighbours.
//
// Thickness and frame times are in the caller's units; a frame and its masks must use the
// same time unit. No locks: one thread at a time.
#pragma once

#include <cstddef>
#include <vector>

#include "databuff.h"

// The per-pixel steps every beam-hardening correction shares, for callers that keep their
// masks in their own form.
namespace bhpixels {
// Replaces each of count values v by ln(v / time), and by 0 where v is 0 or less.
void toLogRates(double* values, size_t count, double time);
// Flat field: frame[i] * median / mask[i], and 0 where mask[i] is 0.
void flatField(double* frame, size_t count, const double* mask, double median);
// Equivalent thickness of each of count pixels of frame taken in frameTime (not 0): the
// pixel's ln(count rate) is placed between the masks' ln(count rate) logRates[k][i], in list
// order, and the thickness interpolated, or extrapolated beyond the ends, between the two
// masks bracketing it; a value of 0 or less and two bracketing masks of the same rate give 0.
// Needs two or more masks, thinnest first.
void thickness(double* frame, size_t count, double frameTime, const std::vector<const double*>& logRates,
               const std::vector<double>& thicknesses);
} // namespace bhpixels

// One calibration frame.
class BHMask {
public:
    virtual ~BHMask() = default;

    // One value per pixel: the counts as added; once prepared, ln(count rate). Empty for a
    // mask added without data.
    Buffer<double> data;
    double frameTime = 0;
    double thickness = 0;
    bool prepared = false;   // data holds logarithms
    double median = 0;       // of data, while the correction has a single mask with data
};

class BH {
public:
    // An empty correction for frames of pixelCount pixels.
    explicit BH(size_t pixelCount);
    BH(const BH&) = delete;
    BH& operator=(const BH&) = delete;
    virtual ~BH();

    // Appends a mask; with data, pixelCount values are copied from it, without data the mask
    // stays empty (and takes no part in corrections or bad-pixel rules). Always 0.
    int addMask(const double* data, double thickness, double frameTime);
    // Deletes the mask at index. 0; -1 for an index not below the mask count.
    int removeMask(size_t index);
    void removeAllMasks();
    // Orders the masks by ascending thickness (masks of equal thickness keep their order).
    void sortMasks();
    // Sorts the masks; with one mask with data computes its median (values stay counts);
    // with two or more turns the counts of every mask not yet prepared into ln(count /
    // frameTime). 0; -1 when the only mask has no data or a mask to prepare has a frame time
    // that is not a finite number above 0 (the masks before it stay prepared).
    int prepareMasks();
    // Corrects pixelCount values of frame in place: flat field with one mask with data,
    // equivalent thickness with two or more. 0; -1 when it cannot be applied (no mask with
    // data, a null frame, and with two or more masks a mask or frame time that is not a
    // finite number above 0): the frame is then unchanged.
    int filterData(double* frame, double frameTime);
    // Writes size bytes to badPixels: 1 where deviceMask (optional) holds 0 or where the
    // masks' values do not fall strictly from each mask to the next, in their current order
    // and state; 0 elsewhere. Masks without data are passed over; without any mask with data
    // only deviceMask counts. 0; -1 when size differs from the masks' pixel count or
    // badPixels is null.
    int generateBadPixels(const unsigned char* deviceMask, unsigned char* badPixels, size_t size);
    // Fills every pixel of frame whose badPixels byte is not 0 with the distance-weighted
    // mean of the usable pixels of its 5 x 5 window, in passes, until a pass fills nothing.
    // badPixels is not changed. 0; -1 (frame unchanged) when more than half of the pixels
    // are bad or a matrix is null.
    static int interpolateBadPixels(const unsigned char* badPixels, double* frame, size_t width, size_t height);

    std::vector<BHMask*> masks;   // owned
    size_t pixelCount;
};
