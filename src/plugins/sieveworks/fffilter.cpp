// The flat-field filter's object, options, settings and correction; the coefficient loaders
// are in fffilter_coeffs.cpp.
#include "fffilter.h"

#include <QApplication>
#include <QThread>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <type_traits>

#include "badpixels.h"
#include "fileutils.h"
#include "dlgffstg.h"
#include "zv/IData.h"
#include "zv/IGUI.h"
#include "zv/IMpxFrame.h"
#include "zv/IMpxPixCfg.h"
#include "zv/IParam.h"
#include "zverrors.h"

namespace PluginSieveworks {

// Without a core there is no parameter manager: mParams stays null and parameters() returns that
// null. Options and coefficients start from the defaults in the header.
FFFilter::FFFilter(zv::IZarvo* core, zv::IDevMpx* device)
    : mCore(core), mDevice(device), mParams(core ? core->createParamMgr() : nullptr)
{
    if (mParams)
        mParams->createString("Version", "Version", "1.0", nullptr, 0, ZV_PAR_READONLY);
}

// The parameter manager belongs to this filter and is given up through its own destroy().
FFFilter::~FFFilter()
{
    if (mParams)
        mParams->destroy();
}

int FFFilter::filterType() const { return ZV_DATAFILTER_NORMAL; }
void FFFilter::filterNameStr(zv::IString* name) const
{
    if (name)
        name->set("Flat-Field");
}
void FFFilter::filterDescriptionStr(zv::IString* description) const
{
    if (description)
        description->set("Flat-field correction of frame");
}
zv::IDevMpx* FFFilter::device() const { return mDevice; }
bool FFFilter::isDataSupported(zv::IData* data) const { return data && data->dataFormat() == ZV_DATAFORMAT_FRAME; }
// The new filter shares the core and the device but starts with default options and no
// coefficients. The caller owns it and ends it with destroy().
zv::IDataFilter* FFFilter::createNewInstance() const { return new FFFilter(mCore, mDevice); }
zv::IParamMgr* FFFilter::parameters() const { return mParams; }
bool FFFilter::hasConfigGUI() const { return true; }
// IFFFilter is the second base class, so the cast may change the address. The result points to the
// IFFFilter part of the object, not to its IDataFilter part.
zv::IObject* FFFilter::privateInterface() { return static_cast<IFFFilter*>(this); }
// Valid only for a filter made with new, as createNewInstance does. Nothing may touch the object
// afterwards.
void FFFilter::destroy() { delete this; }
uint32_t FFFilter::getObjectID() { return IFFFilter::OBJECT_ID; }
const char* FFFilter::getObjectName() { return "FlatFieldFilterInterface"; }

bool FFFilter::interpolateBadAndMaskedPixels() const { return mInterpolate; }
bool FFFilter::useDeviceMaskForBadPixels() const { return mUseDevMask; }
bool FFFilter::useZeroPixelsForBadPixels() const { return mUseZeroPixels; }
bool FFFilter::useFFCoeffsForBadPixels() const { return mUseFFCoeffs; }
bool FFFilter::isUsingTDI() const { return mUseTDI; }
void FFFilter::setInterpolateBadMaskedPixels(bool on) { mInterpolate = on; }
void FFFilter::setUseDeviceMaskForBadPixels(bool on) { mUseDevMask = on; }
void FFFilter::useTDI(bool on) { mUseTDI = on; }

// The zero-pixel rule and the coefficient rule each rebuild the whole mask, so each setter turns
// the other rule off. After a call with false both are off, and the mask is then used as it
// stands.
void FFFilter::setUseZeroPixelsForBadPixels(bool on)
{
    mUseZeroPixels = on;
    mBadPixelsSource = "<Zero pixels>";
    mUseFFCoeffs = false;
}

void FFFilter::setUseFFCoeffsForBadPixels(bool on)
{
    mUseFFCoeffs = on;
    mBadPixelsSource = "<Bad FF pixels>";
    mUseZeroPixels = false;
}

// Reads into a local mask, so that a failed load leaves the current mask, source text and options
// as they were. A ".ffm" file holds one byte per device pixel; other names are read as an ASCII
// matrix, where a number other than 0 marks a bad pixel.
int FFFilter::loadBadPixelMaskFromFile(const char* file, bool)
{
    if (!file || !*file)
        return logError(ZV_ERR_INVALID_ARG, "Cannot load bad pixel mask. No file name given");
    zv::IDevMpx* const dev = mDevice;
    const uint64_t count = dev ? dev->pixelCount() : 0;
    const std::string name(file);
    Buffer<unsigned char> mask;
    mask.resize(count);
    int rc = 0;
    if (name.size() >= 4 && name.compare(name.size() - 4, 4, ".ffm") == 0) {
        rc = readBinary(file, mask.data, count);
    } else {
        Buffer<double> values;
        rc = readAsciiValues(file, count, values);
        for (uint64_t i = 0; rc == 0 && i < count; ++i)
            mask.data[i] = values.data[i] != 0.0;
    }
    // Without a device count is 0 and the reading may well succeed with nothing read, so that case
    // is given an error code of its own.
    if (rc != 0 || count == 0)
        return logError(rc ? rc : ZV_ERR_INVALID_ARG, "Cannot load bad pixel mask from file %s. Error %d", file, rc);
    // Brings the bytes of a binary file to 0 or 1, for example 255 to 1. In this mask 1 means bad,
    // the reverse of the device's mask matrix.
    for (uint64_t i = 0; i < count; ++i)
        mask.data[i] = mask.data[i] != 0;
    mBadPixelMask = mask;
    mBadPixelsSource = name;
    mUseDevMask = false;
    // The file's mask is the one to use: the rules that would rebuild it go off.
    mUseZeroPixels = false;
    mUseFFCoeffs = false;
    return 0;
}

// Uses find and not operator[], which would add an empty entry for an unknown channel and could
// not be called in a const method.
std::string FFFilter::loadedCoefficientsFileOrDescr(int channel) const
{
    auto it = mCoeffsSource.find(channel);
    return it == mCoeffsSource.end() ? std::string() : it->second;
}

void FFFilter::clearAllFilters()
{
    mCoeffs.clear();
    mCoeffsSource.clear();
}

std::map<int, Buffer<double>> FFFilter::getCoeffsBuff() const { return mCoeffs; }

// ---- correction -----------------------------------------------------------------------------

void FFFilter::maskZeroPixels(zv::IMpxFrame* frame)
{
    const uint64_t n = frame->size();
    mBadPixelMask.resize(n);
    unsigned char* mask = mBadPixelMask.data;
    // Every byte is written: a mark for the types that have zero pixels, else 0.
    auto mark = [&](const auto* values) {
        if (!values) {
            if (n)
                std::memset(mask, 0, n);
            return;
        }
        for (uint64_t i = 0; i < n; ++i)
            mask[i] = values[i] == 0;
    };
    switch (frame->frameType()) {
    case ZV_FRAMETYPE_I16:
        mark(frame->dataI16());
        break;
    case ZV_FRAMETYPE_U32:
        mark(frame->dataU32());
        break;
    case ZV_FRAMETYPE_U64:
        mark(frame->dataU64());
        break;
    case ZV_FRAMETYPE_DOUBLE:
        mark(frame->dataDouble());
        break;
    default:
        // The typed null only picks a form of the lambda; its null branch then clears the mask, so
        // no marks of an earlier frame survive.
        mark(static_cast<const double*>(nullptr));
        break;
    }
}

// Both limits are themselves good values. With the defaults 5.0 and 0.2 and an image median of
// 100, a pixel of 15 has the coefficient 6.67 and is marked, one of 600 has 0.167 and is marked,
// and one of 500 has exactly 0.2 by the formula, on the limit. A coefficient of 0, made from a
// dead pixel, falls below the lower limit. NaN fails both comparisons and is not marked.
void FFFilter::maskBadCoefficients(const Buffer<double>& coeffs)
{
    mBadPixelMask.resize(coeffs.size);
    for (uint64_t i = 0; i < coeffs.size; ++i) {
        const double c = coeffs.data[i];
        mBadPixelMask.data[i] = c > mBadFFOverCoeff || c < mBadFFUnderCoeff;
    }
}

// Does not check sizes or the channel: the callers have found the channel in mCoeffs and compared
// the frame's size with its coefficients. Without that, at() would throw or the loop would read
// past the end.
void FFFilter::multiply(double* values, uint64_t count, int channel) const
{
    auto tdi = mTdiCoeffs.find(channel);
    // An empty TDI buffer falls through to the pixel coefficients, since the loop below reads t[0]
    // before it compares c with n.
    if (mUseTDI && tdi != mTdiCoeffs.end() && tdi->second.size > 0) {
        const double* t = tdi->second.data;
        const uint64_t n = tdi->second.size;
        // c is the column, wrapped by hand at the end of each row. With 256 coefficients, value
        // 255 uses t[255] and value 256 starts again at t[0], so the frame's width has to equal
        // the number of TDI coefficients for the columns to line up.
        for (uint64_t i = 0, c = 0; i < count; ++i) {
            values[i] *= t[c];
            if (++c == n)
                c = 0;
        }
        return;
    }
    const double* __restrict k = mCoeffs.at(channel).data;
    double* __restrict v = values;
    for (uint64_t i = 0; i < count; ++i)
        v[i] *= k[i];
}

namespace {

// out = in * k, listing the indexes of the zeros of in. in may be out.
template <typename T>
void multiplyFrom(const T* in, const double* __restrict k, double* out, uint64_t count, std::vector<uint32_t>& zeros)
{
    // Zeros are rare: a block is looked at pixel by pixel only when it holds one.
    constexpr uint64_t BLOCK = 8;
    // One index runs through all the loops, each going on where the last stopped. For 21 values
    // the blocks cover 0 to 15 and the final loop 16 to 20. This also keeps the listed indexes
    // ascending.
    uint64_t i = 0;
    if constexpr (std::is_same_v<T, uint32_t>) {
        // Four counts or two doubles to an instruction on every target the compiler knows.
        using Counts = uint32_t __attribute__((vector_size(16)));
        using Doubles = double __attribute__((vector_size(16)));
        for (; i + BLOCK <= count; i += BLOCK) {
            Counts a, b;
            // memcpy loads the counts without asking for 16-byte alignment, which a position in a
            // frame's data need not have.
            std::memcpy(&a, in + i, sizeof(a));
            std::memcpy(&b, in + i + 4, sizeof(b));
            // A comparison sets every bit of a lane that is equal and clears the others. The two
            // halves are merged, so z tells that the block holds a zero but not where: lane 1
            // stands for both pixel 1 and pixel 5. The scan below therefore looks at the pixels
            // again.
            const Counts z = (a == 0) | (b == 0);
            if (z[0] | z[1] | z[2] | z[3])
                for (uint64_t j = i; j < i + BLOCK; ++j)
                    if (in[j] == 0)
                        zeros.push_back(static_cast<uint32_t>(j));
            Doubles k4[4];
            std::memcpy(k4, k + i, sizeof(k4));
            // Each pair of counts is widened to doubles and multiplied by the pair of coefficients
            // at the same place: a[2] and a[3] meet k[i + 2] and k[i + 3].
            Doubles p[4] = {Doubles{double(a[0]), double(a[1])} * k4[0], Doubles{double(a[2]), double(a[3])} * k4[1],
                            Doubles{double(b[0]), double(b[1])} * k4[2], Doubles{double(b[2]), double(b[3])} * k4[3]};
            std::memcpy(out + i, p, sizeof(p));
        }
    }
    for (; i + BLOCK <= count; i += BLOCK) {
        T block[BLOCK];
        // The block is copied before anything is written, because in and out may be the same
        // array. The zeros are then judged on the values as they were, not on products.
        std::memcpy(block, in + i, sizeof(block));
        bool zero = false;
#pragma GCC unroll 8
        for (uint64_t j = 0; j < BLOCK; ++j)
            zero |= block[j] == 0;
        if (zero)
            for (uint64_t j = 0; j < BLOCK; ++j)
                if (block[j] == 0)
                    zeros.push_back(static_cast<uint32_t>(i + j));
        double product[BLOCK];
#pragma GCC unroll 8
        for (uint64_t j = 0; j < BLOCK; ++j)
            product[j] = static_cast<double>(block[j]) * k[i + j];
        std::memcpy(out + i, product, sizeof(product));
    }
    // Takes the last values that do not fill a block, at most seven. The value is read before
    // out[i] is written, again for the case where in is out.
    for (; i < count; ++i) {
        const T value = in[i];
        if (value == 0)
            zeros.push_back(static_cast<uint32_t>(i));
        out[i] = static_cast<double>(value) * k[i];
    }
}

} // namespace

// Leaves the mask and mZeroIndexes describing the same pixels, which interpolateListedPixels
// relies on. The list holds 32-bit indexes, so count must not exceed UINT32_MAX; applyFilter
// checks this before it chooses this way.
void FFFilter::multiplyMarkingZeros(double* values, uint64_t count, int channel, zv::IMpxFrame* source)
{
    mBadPixelMask.resize(count);
    if (count)
        std::memset(mBadPixelMask.data, 0, count);
    mZeroIndexes.clear();
    auto tdi = mTdiCoeffs.find(channel);
    if (mUseTDI && tdi != mTdiCoeffs.end() && tdi->second.size > 0) {
        // The zeros are listed before the multiplication, as a column coefficient of 0 would turn
        // its whole column into zeros.
        for (uint64_t i = 0; i < count; ++i)
            if (values[i] == 0.0)
                mZeroIndexes.push_back(static_cast<uint32_t>(i));
        multiply(values, count, channel);
    } else {
        const double* k = mCoeffs.at(channel).data;
        // The frame's own values are read rather than their double copy: less to read, and
        // the same numbers, as these types convert to double exactly.
        switch (source ? source->frameType() : 0) {
        case ZV_FRAMETYPE_I16:
            multiplyFrom(source->dataI16(), k, values, count, mZeroIndexes);
            break;
        case ZV_FRAMETYPE_U32:
            multiplyFrom(source->dataU32(), k, values, count, mZeroIndexes);
            break;
        // 64-bit counts come here too and are read from their double copy. Large ones may be
        // rounded there, but no count other than 0 becomes 0, so the zeros found are the same.
        default:
            multiplyFrom(static_cast<const double*>(values), k, values, count, mZeroIndexes);
            break;
        }
    }
    for (uint32_t index : mZeroIndexes)
        mBadPixelMask.data[index] = 1;
}

// Returns a new double frame, whose reference goes to the caller, or null after logging. The frame
// passed in keeps its values and type: the const is dropped only to reach it, and the writing is
// done on a duplicate. A frameIndex of -1 means channel 0.
zv::IData* FFFilter::applyFilter(const zv::IData* data, int frameIndex)
{
    const int channel = frameIndex == -1 ? 0 : frameIndex;
    auto* input = const_cast<zv::IData*>(data);
    if (!input || input->dataFormat() != ZV_DATAFORMAT_FRAME)
        return logError(nullptr, "Cannot filter data that is not of type IMpxFrame");
    zv::IMpxFrame* frame = input->asIMpxFrame(0);
    auto coeffs = mCoeffs.find(channel);
    if (coeffs == mCoeffs.end())
        return logError(nullptr, "No flat-field coefficients loaded");
    // This comparison is what lets the multiplying loops run without bounds checks.
    if (!frame || frame->size() != coeffs->second.size)
        return logError(nullptr, "Frame dimensions do not match");
    // The zero pixels of the frame's own types are the zeros of its double copy: they are
    // marked in the pass that multiplies the copy.
    const uint8_t type = frame->frameType();
    const bool zeroRule = mInterpolate && mUseZeroPixels;
    const bool zerosInPass = zeroRule && frame->size() <= UINT32_MAX &&
                             (type == ZV_FRAMETYPE_I16 || type == ZV_FRAMETYPE_U32 ||
                              type == ZV_FRAMETYPE_U64 || type == ZV_FRAMETYPE_DOUBLE);
    // Prepares the mask for the cases the combined pass does not take. When neither rule is on,
    // the mask is left alone, which is how one loaded from a file stays in use from frame to
    // frame.
    if (zeroRule && !zerosInPass)
        maskZeroPixels(frame);
    else if (mInterpolate && !mUseZeroPixels && mUseFFCoeffs)
        maskBadCoefficients(coeffs->second);
    zv::IMpxFrame* result = frame->duplicateFrame();
    if (!result)
        return logError(nullptr, "Cannot duplicate frame");
    double* values = nullptr;
    if (result->setFrameType(ZV_FRAMETYPE_DOUBLE) != 0 || !(values = result->dataDouble())) {
        result->decRefCount();
        return logError(nullptr, "Cannot convert frame to double");
    }
    if (zerosInPass)
        multiplyMarkingZeros(values, result->size(), channel, frame);
    else
        multiply(values, result->size(), channel);
    // The quick way needs a mask that holds the listed zeros and nothing else. A device mask would
    // add marks that are not in the list, so with one in use the whole mask is gone through
    // instead.
    if (zerosInPass && !(mUseDevMask && mDevice))
        interpolateListedPixels(result);
    else if (mInterpolate)
        interpolateBadPixels(result);
    return result;
}

// Corrects the frame itself and leaves it as a double frame. The checks of format, channel and
// size come before the first change, so a frame refused by them is untouched.
int FFFilter::applyFilterReplace(zv::IData* data, int frameIndex)
{
    const int channel = frameIndex;
    if (!data || data->dataFormat() != ZV_DATAFORMAT_FRAME)
        return logError(0, "Cannot filter data that is not of type IMpxFrame");
    zv::IMpxFrame* frame = data->asIMpxFrame(0);
    auto coeffs = mCoeffs.find(channel);
    if (coeffs == mCoeffs.end())
        return logError(ZV_ERR_NOT_FOUND, "No flat-field coefficients loaded");
    if (!frame || frame->size() != coeffs->second.size)
        return logError(ZV_ERR_BAD_BIN_SETTINGS, "Frame dimensions do not match");
    // The marks are taken here, ahead of the conversion and the multiplication, while the pixels
    // still hold their measured values.
    if (mInterpolate) {
        if (mUseZeroPixels)
            maskZeroPixels(frame);
        if (mUseFFCoeffs)
            maskBadCoefficients(coeffs->second);
    }
    if (int rc = frame->setFrameType(ZV_FRAMETYPE_DOUBLE))
        return logError(rc, "Cannot convert frame to double");
    double* values = frame->dataDouble();
    if (!values)
        return logError(ZV_ERR_EMPTY, "Cannot convert frame to double");
    multiply(values, frame->size(), channel);
    if (mInterpolate)
        interpolateBadPixels(frame);
    return 0;
}

int FFFilter::interpolateBadPixels(zv::IMpxFrame* frame)
{
    if (!frame || frame->frameType() != ZV_FRAMETYPE_DOUBLE)
        return logError(ZV_ERR_INVALID_ARG, "Cannot interpolate bad pixels - frame is not of type double");
    // The device pointer is read once into dev, so that the test for null and the calls below
    // concern the same pointer.
    if (zv::IDevMpx* const dev = mDevice; mUseDevMask && dev) {
        zv::IMpxPixCfg* cfg = dev->pixCfg();
        if (cfg && cfg->size() == mBadPixelMask.size) {
            zv::DataBuff<unsigned char> matrix;
            if (cfg->maskMatrix(&matrix, false) == 0 && matrix.size() == mBadPixelMask.size) {
                const unsigned char* m = matrix.data();
                // The device's matrix has 0 for a masked pixel, while 1 means bad here. Marks are
                // only added, so a pixel found bad by another rule stays bad even if the device
                // does not mask it.
                for (uint64_t i = 0; i < mBadPixelMask.size; ++i)
                    if (m[i] == 0)
                        mBadPixelMask.data[i] = 1;
            }
        }
    }
    const uint64_t n = frame->size();
    // Also catches a mask that was never filled, for instance when both rules are off and no mask
    // file was loaded.
    if (mBadPixelMask.size != n || n == 0)
        return logError(ZV_ERR_INVALID_ARG, "Cannot interpolate bad pixels - frame dimensions do not match");
    double* values = frame->dataDouble();
    if (!values)
        return logError(ZV_ERR_INVALID_ARG, "Cannot interpolate bad pixels - frame is not of type double");
    // The interpolation refuses, changing nothing, exactly when more than half are bad; only
    // then are they counted for the message.
    if (zv::tInterpolateBadPixels(values, mBadPixelMask.data, frame->width(), frame->height()) == 0)
        return 0;
    // Counts the good pixels and subtracts: with 100 pixels of which 40 are unmarked, 60 are
    // reported.
    const uint64_t bad = n - static_cast<uint64_t>(std::count(mBadPixelMask.data, mBadPixelMask.data + n, 0));
    return logError(ZV_ERR_OPERATION_FAILED, "Too many bad pixels (%llu) to interpolate.",
                    static_cast<unsigned long long>(bad));
}

// Only valid straight after multiplyMarkingZeros for the same frame, since it uses the mask and
// list left by that call. The frame's type is not tested again, as applyFilter has already
// converted it.
int FFFilter::interpolateListedPixels(zv::IMpxFrame* frame)
{
    double* values = frame->dataDouble();
    if (zv::tInterpolateListedBadPixels(values, mBadPixelMask.data, frame->width(), frame->height(),
                                        mZeroIndexes.data(), mZeroIndexes.size()) == 0)
        return 0;
    return logError(ZV_ERR_OPERATION_FAILED, "Too many bad pixels (%llu) to interpolate.",
                    static_cast<unsigned long long>(mZeroIndexes.size()));
}

// ---- settings -------------------------------------------------------------------------------

FFSettings FFFilter::settingsState() const
{
    FFSettings state;
    state.interpolate = mInterpolate;
    state.useDevMask = mUseDevMask;
    state.useZeroPixels = mUseZeroPixels;
    state.useFFCoeffs = mUseFFCoeffs;
    state.useTDI = mUseTDI;
    state.badOver = mBadFFOverCoeff;
    state.badUnder = mBadFFUnderCoeff;
    state.coeffs = mCoeffs;
    state.tdiCoeffs = mTdiCoeffs;
    return state;
}

int FFFilter::saveToSettings(zv::ISettings* settings)
{
    saveSettings(settings, settingsState());
    return 0;
}

int FFFilter::loadFromSettings(zv::ISettings* settings)
{
    if (!settings)
        return 0;
    mSettingsPath = settings->getFilePath();
    FFSettings state = settingsState();
    std::map<int, bool> loaded;
    loadSettings(settings, state, &loaded);
    // The members are set directly, not through the setters, which would each turn the other mask
    // rule off and replace the source text of the bad pixels.
    mInterpolate = state.interpolate;
    mUseDevMask = state.useDevMask;
    mUseZeroPixels = state.useZeroPixels;
    mUseFFCoeffs = state.useFFCoeffs;
    mUseTDI = state.useTDI;
    mBadFFOverCoeff = state.badOver;
    mBadFFUnderCoeff = state.badUnder;
    mCoeffs = std::move(state.coeffs);
    mTdiCoeffs = std::move(state.tdiCoeffs);
    // Only the channels that were really read get the new source text; a channel kept from before
    // keeps its own.
    for (const auto& entry : loaded)
        mCoeffsSource[entry.first] = "<loaded from setings>";
    return 0;
}

void FFFilter::saveToSettingsFile()
{
    saveFilterSettingsFile(mCore, mSettingsPath, this);
}

// ---- dialogs --------------------------------------------------------------------------------

namespace {

// The filter travels as an integer because that is the argument runInGuiThread passes on. exec()
// returns only when the dialog is closed, so the filter must live until then.
void runSettingsDialog(unsigned long long filter)
{
    auto* self = reinterpret_cast<FFFilter*>(filter);
    DlgFFStg dialog(nullptr, self);
    dialog.exec();
}

bool onGuiThread()
{
    // qApp is null when the program has no Qt application, and then no thread counts as the GUI
    // thread.
    return qApp && QThread::currentThread() == qApp->thread();
}

} // namespace

// Qt widgets may be used only on the GUI thread, so a call from another thread hands the dialog
// over to it. The dialog's result is not looked at: the settings are written after it whether it
// was accepted or cancelled, but not when there was no GUI to show it.
void FFFilter::showConfigGUI()
{
    zv::IGUI* gui = mCore ? mCore->gui() : nullptr;
    if (onGuiThread()) {
        runSettingsDialog(reinterpret_cast<unsigned long long>(this));
    } else if (gui && qApp) {
        gui->runInGuiThread(runSettingsDialog, reinterpret_cast<unsigned long long>(this), true);
    } else {
        logError(0, "Cannot show the flat-field settings. There is no GUI");
        return;
    }
    saveToSettingsFile();
}

} // namespace PluginSieveworks
