// Coefficients of the flat-field filter: from files, from measured frames, and saved to files.

#include <cstring>

#include "fffilter.h"
#include "fileutils.h"
#include "subframechoice.h"
#include "zv/IData.h"
#include "zv/IDataMgr.h"
#include "zv/IDevMpx3.h"
#include "zv/IGUI.h"
#include "zv/IMpxFrame.h"
#include "zverrors.h"

namespace PluginSieveworks {

namespace {

// Tests the last three letters without the dot and with regard to case, so "flat.FFC" is not
// matched. The length test comes first because size() - 3 would wrap around for a shorter name and
// compare would throw.
bool endsWithFfc(const std::string& name)
{
    return name.size() >= 3 && name.compare(name.size() - 3, 3, "ffc") == 0;
}

// A double frame of the data manager holding the values (count x 1), or null.
zv::IMpxFrame* frameOfValues(zv::IDataMgr* mgr, const Buffer<double>& values, uint32_t width, uint32_t height)
{
    zv::IMpxFrame* frame = mgr->createFrame(width, height, ZV_FRAMETYPE_DOUBLE);
    if (!frame)
        return nullptr;
    // The frame must hold exactly as many pixels as there are values, or the copy would overrun it
    // or leave a part unset. On success the caller owns the frame's reference.
    double* p = frame->size() == values.size ? frame->dataDouble() : nullptr;
    if (!p) {
        frame->decRefCount();
        return nullptr;
    }
    std::memcpy(p, values.data, values.size * sizeof(double));
    return frame;
}

// Sum of the frames of a load: made with the first frame's shape.
struct FrameSum {
    zv::IDataMgr* mgr;
    // Null until the first frame is added; from then on this object owns the one reference and the
    // destructor gives it back. A copy of the object would release the same reference twice.
    zv::IMpxFrame* sum = nullptr;
    // Counts only additions that succeeded, so it can be 0 although sum exists.
    uint32_t count = 0;

    ~FrameSum()
    {
        if (sum)
            sum->decRefCount();
    }
    // 0, or the code of the addition (the frame is then not counted).
    int add(zv::IMpxFrame* frame)
    {
        if (!sum) {
            sum = mgr->createFrame(frame->width(), frame->height(), ZV_FRAMETYPE_DOUBLE);
            if (!sum)
                return ZV_ERR_NO_MEMORY;
            // The sum starts from zeros, so the first frame is added in the same way as those
            // after it.
            sum->fillWithZeros();
        }
        int rc = sum->addToFrame(frame);
        if (rc == 0)
            ++count;
        return rc;
    }
};

} // namespace

// Expects the raw image in mCoeffs already and does nothing for an unknown channel. It must run
// once per image: raw values 50, 100, 200 have the median 100 and become 2, 1, 0.5, but a second
// run would take those for an image and give 0.5, 1, 2.
void FFFilter::prepareCoefficients(int channel, uint32_t width, uint32_t height)
{
    auto it = mCoeffs.find(channel);
    if (it == mCoeffs.end())
        return;
    // The qualified name reaches the free function, which the method of the same name hides.
    // operator[] makes the channel's TDI entry when there is none yet.
    PluginSieveworks::prepareCoefficients(it->second, mTdiCoeffs[channel], width, height);
}

// A null name gives an empty list, which the other overload answers with -1.
int FFFilter::loadCoefficientsFromFile(const char* file, bool flag, int channel)
{
    std::vector<std::string> files;
    if (file)
        files.emplace_back(file);
    return loadCoefficientsFromFile(files, flag, channel);
}

// Adds up the frames of all the files, takes their mean and stores it for the channel. A file that
// cannot be read, or a frame that cannot be added, is logged and passed over while the others
// still count. The channel's old coefficients are replaced only once a usable sum exists.
int FFFilter::loadCoefficientsFromFile(std::vector<std::string> files, bool, int channel)
{
    if (files.empty() || !mCore || !mCore->dataMgr())
        return -1;
    zv::IDataMgr* mgr = mCore->dataMgr();
    zv::IDevMpx* const dev = mDevice;
    const uint32_t devWidth = dev ? dev->width() : 0;
    const uint32_t devHeight = dev ? dev->height() : 0;
    FrameSum sum{mgr};
    int result = 0;
    auto addFrame = [&](zv::IMpxFrame* frame, const std::string& name) {
        if (int rc = sum.add(frame))
            logError(rc, "Cannot add frame of file %s to flat-field image (%ux%u to %ux%u). Error %d", name.c_str(),
                     frame->width(), frame->height(), sum.sum ? sum.sum->width() : 0, sum.sum ? sum.sum->height() : 0, rc);
    };
    for (const std::string& name : files) {
        const char* path = name.c_str();
        if (mgr->isFrameFile(path)) {
            const uint32_t frames = mgr->frameCountInFile(path);
            for (uint32_t i = 0; i < frames; ++i) {
                zv::IMpxFrame* frame = mgr->loadFrame(path, i);
                if (!frame)
                    continue;
                addFrame(frame, name);
                // The sum has its own values, so the reference to the loaded frame can go at once.
                frame->decRefCount();
            }
        } else if (endsWithFfc(name)) {
            Buffer<double> values;
            int rc = readFfcFile(path, values);
            zv::IMpxFrame* frame = nullptr;
            // A frame's width has 32 bits; a larger number of values would be cut by the cast
            // below.
            if (rc == 0 && values.size > UINT32_MAX)
                rc = ZV_ERR_FILE_FORMAT;
            // The file holds values but no shape, so they become a single row.
            if (rc == 0 && !(frame = frameOfValues(mgr, values, static_cast<uint32_t>(values.size), 1)))
                rc = ZV_ERR_NO_MEMORY;
            if (rc != 0) {
                result = logError(rc, "Could not load FF coefficients binary from file %s", path);
                continue;
            }
            addFrame(frame, name);
            frame->decRefCount();
            result = 0;
        } else {
            Buffer<double> values;
            // An ASCII matrix has no size of its own and takes the device's. The width is widened
            // before multiplying, since 65536 x 65536 would come out as 0 in 32 bits.
            int rc = readAsciiValues(path, static_cast<uint64_t>(devWidth) * devHeight, values);
            zv::IMpxFrame* frame = nullptr;
            if (rc == 0 && (devWidth == 0 || devHeight == 0))
                rc = ZV_ERR_INVALID_ARG;
            if (rc == 0 && !(frame = frameOfValues(mgr, values, devWidth, devHeight)))
                rc = ZV_ERR_NO_MEMORY;
            if (rc != 0) {
                result = logError(rc, "Could not load FF coefficients from ascii file %s", path);
                continue;
            }
            addFrame(frame, name);
            frame->decRefCount();
            result = 0;
        }
    }
    if (sum.count == 0 || !sum.sum)
        return -1;
    // The mean matters for ".ffc" files, whose values are used as they are: 2 and 4 for a pixel
    // give 3, where the bare sum would give 6.
    if (sum.count >= 2)
        sum.sum->multiplyWithValue(1.0 / sum.count);
    const double* values = sum.sum->dataDouble();
    if (!values)
        return -1;
    Buffer<double>& coeffs = mCoeffs[channel];
    coeffs.resize(sum.sum->size());
    std::memcpy(coeffs.data, values, coeffs.size * sizeof(double));
    mCoeffsSource[channel] = files.size() == 1 ? files.front() : "<Multiple files>";
    // The first file decides for the whole list. A ".ffc" file holds finished coefficients, which
    // must not be prepared again; anything else is a raw image.
    if (!endsWithFfc(files.front()))
        prepareCoefficients(channel, sum.sum->width(), sum.sum->height());
    return result;
}

int FFFilter::saveCoefficientsToFile(const char* file, bool ascii, int channel)
{
    auto it = mCoeffs.find(channel);
    if (it == mCoeffs.end())
        return logError(ZV_ERR_NOT_FOUND, "Cannot save flat-field coefficients to file %s. No coefficients loaded.",
                        file ? file : "");
    const Buffer<double>& coeffs = it->second;
    // The ASCII writer is given the number of values, the binary one the number of bytes. The
    // coefficients are saved as prepared, which is why a ".ffc" file is not prepared on loading.
    const int rc = ascii ? writeAsciiMatrix(file, DT_DOUBLE, coeffs.data, coeffs.size, 256, false)
                         : writeBinary(file, coeffs.data, coeffs.size * sizeof(double), false);
    if (rc != 0)
        return logError(rc, "Cannot save flat-field coefficients to file %s. Error %d", file ? file : "", rc);
    return 0;
}

// ---- measured frames ------------------------------------------------------------------------

int FFFilter::chooseSubFrame(const std::vector<std::string>& names)
{
    return chooseSubFrameName(names, "Select sub-frame for Flat-Field correction");
}

int FFFilter::askSubFrame(zv::IMpxFrame* last)
{
    bool noGui = false;
    const int index = PluginSieveworks::askSubFrame(mCore, last, "Select sub-frame for Flat-Field correction", &noGui);
    if (noGui)
        logError(0, "Cannot ask for the sub-frame. There is no GUI: whole frames are used");
    return index;
}

// Builds the channel's coefficients from the last measured frame or from all of them. The checks
// of the frames come before the channel is touched, so a refused load keeps the old coefficients.
int FFFilter::loadCoefficientsFromAcquisition(bool allFrames, int channel)
{
    zv::IDevMpx* const dev = mDevice;
    if (!dev || !mCore || !mCore->dataMgr())
        return logError(-1, "Cannot load flat-field coefficients. No frames measured");
    zv::IMpxFrame* last = dev->lastAcqFrameRefInc();
    const int subIndex = askSubFrame(last);
    // The frames hold their references until they have been added.
    std::vector<zv::IMpxFrame*> held;
    if (allFrames) {
        // Here the last frame was needed only for the sub-frame question; the loop below takes its
        // own reference to each frame.
        if (last)
            last->decRefCount();
        const uint32_t count = dev->acqFrameCount();
        for (uint32_t i = 0; i < count; ++i)
            if (zv::IMpxFrame* frame = dev->acqFrameRefInc(i))
                held.push_back(frame);
    } else if (last) {
        // The reference passes to held and is released with it.
        held.push_back(last);
    }
    // Releases the frames on every return below. It is declared after held and so is destroyed
    // before it, while the vector it refers to still exists.
    struct Release {
        std::vector<zv::IMpxFrame*>& frames;
        ~Release()
        {
            for (zv::IMpxFrame* f : frames)
                f->decRefCount();
        }
    } release{held};

    // These pointers hold no references of their own. A sub-frame is reached through its parent,
    // which held keeps until the end.
    std::vector<zv::IMpxFrame*> parts;
    for (zv::IMpxFrame* frame : held) {
        // A frame without sub-frames takes part whole, even when a sub-frame was chosen.
        if (subIndex < 0 || frame->subFrameCount() == 0) {
            parts.push_back(frame);
            continue;
        }
        std::vector<zv::IMpxFrame*> subs = frame->subFrames();
        if (static_cast<size_t>(subIndex) < subs.size())
            parts.push_back(subs[static_cast<size_t>(subIndex)]);
        else
            logError(0, "Measured frame without sub-frame %d skipped", subIndex + 1);
    }
    if (parts.empty())
        return logError(-1, "Cannot load flat-field coefficients. No frames measured");

    bool colour = false;
    if (dev->deviceType() == ZV_DEVTYPE_MPX3)
        if (auto* mpx3 = dynamic_cast<zv::IDevMpx3*>(dev))
            colour = mpx3->isColorModeEnabled();
    // In colour mode a part has a quarter of the device's pixels: 65536 pixels give 16384.
    const uint64_t expected = colour ? dev->pixelCount() / 4 : dev->pixelCount();
    // One part of the wrong size refuses the whole load.
    for (zv::IMpxFrame* part : parts)
        if (part->size() != expected)
            return logError(ZV_ERR_INVALID_ARG, "Frame dimensions do not match");

    FrameSum sum{mCore->dataMgr()};
    // The sum is not divided by the number of frames, because preparing takes median / value and a
    // common factor cancels. Sums of 100, 200, 400 from two frames give 2, 1, 0.5, just as their
    // means 50, 100, 200 do.
    for (zv::IMpxFrame* part : parts)
        if (int rc = sum.add(part))
            logError(rc, "Cannot add measured frame to flat-field image. Error %d", rc);
    const double* values = sum.sum && sum.count ? sum.sum->dataDouble() : nullptr;
    if (!values)
        return logError(-1, "Cannot load flat-field coefficients. No frames measured");
    Buffer<double>& coeffs = mCoeffs[channel];
    coeffs.resize(sum.sum->size());
    std::memcpy(coeffs.data, values, coeffs.size * sizeof(double));
    mCoeffsSource[channel] = allFrames ? "<From all measured frames>" : "<From last measured frame>";
    prepareCoefficients(channel, sum.sum->width(), sum.sum->height());
    return 0;
}

} // namespace PluginSieveworks
