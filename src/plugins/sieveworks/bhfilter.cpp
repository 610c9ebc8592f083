// The beam-hardening filter's object, masks, correction and settings; the bad-pixel map and
// its interpolation are in bhfilter_badpixels.cpp.
#include "bhfilter.h"

#include <QApplication>
#include <QThread>

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <limits>

#include "dlgbhstg.h"
#include "indexednames.h"
#include "strutils.h"
#include "subframechoice.h"
#include "zv/IData.h"
#include "zv/IDataMgr.h"
#include "zv/IGUI.h"
#include "zv/IMpxFrame.h"
#include "zv/ISettings.h"
#include "zv/containers.h"
#include "zverrors.h"

namespace PluginSieveworks {

namespace {

// The frame's values as doubles; false when it has none.
bool valuesOf(zv::IMpxFrame* frame, zv::DataBuff<double>& values)
{
    // The size check matters as much as the return code, because addMaskFromFrame copies exactly
    // frame->size() values out of this buffer.
    return frame->dataCopy(&values, ZV_FRAMETYPE_DOUBLE) == 0 && values.size() == frame->size();
}

// Gives back a frame reference on every path.
struct FrameRef {
    zv::IMpxFrame* frame = nullptr;
    FrameRef() = default;
    // Takes over a reference the caller already holds and does not count it again, so only results
    // of calls that hand out a reference belong here.
    explicit FrameRef(zv::IMpxFrame* f) : frame(f) {}
    // A copy would give the same reference back twice, hence neither copying nor assignment.
    FrameRef(const FrameRef&) = delete;
    FrameRef& operator=(const FrameRef&) = delete;
    ~FrameRef() { reset(); }
    void reset(zv::IMpxFrame* f = nullptr)
    {
        if (frame)
            frame->decRefCount();
        frame = f;
    }
};

// False also when there is no QApplication, so callers that get false still test qApp before they
// hand work to the GUI thread.
bool onGuiThread()
{
    return qApp && QThread::currentThread() == qApp->thread();
}

} // namespace

BHFilter::BHFilter(zv::IZarvo* core, zv::IDevMpx* device) : mCore(core), mDevice(device) {}

namespace {

// Has the plain function shape that runInGuiThread takes, with the window pointer carried as an
// integer.
void deleteWindowOnGuiThread(unsigned long long window)
{
    delete reinterpret_cast<DlgBHStg*>(window);
}

} // namespace

BHFilter::~BHFilter()
{
    // The window edits this filter's masks: it goes with the filter, on the GUI thread.
    if (mWindow) {
        zv::IGUI* gui = mCore ? mCore->gui() : nullptr;
        if (onGuiThread())
            delete mWindow;
        else if (gui && qApp)
            gui->runInGuiThread(deleteWindowOnGuiThread, reinterpret_cast<unsigned long long>(mWindow), true);
        else if (qApp)
            mWindow->deleteLater();
    }
    clearMasks();
}

// Frees the masks but leaves mMaskSize alone; removeAllMasks resets that too. Pointers obtained
// earlier through masks() dangle afterwards.
void BHFilter::clearMasks()
{
    for (BHMask* mask : mMasks)
        delete mask;
    mMasks.clear();
}

// Returns its first argument so that a caller can log and leave in one statement. The text is
// stored before the core is tested, so lastError() works without a core too.
int BHFilter::logError(int value, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    mLastError = formatText(format, args);
    va_end(args);
    // The finished text goes through "%s", because a path inside it may contain percent signs.
    if (mCore)
        mCore->logMsg(MODULE_NAME, LOG_FLAGS, "%s", mLastError.c_str());
    return value;
}

zv::IData* BHFilter::logError(zv::IData* value, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    mLastError = formatText(format, args);
    va_end(args);
    if (mCore)
        mCore->logMsg(MODULE_NAME, LOG_FLAGS, "%s", mLastError.c_str());
    return value;
}

int BHFilter::filterType() const { return ZV_DATAFILTER_NORMAL; }
void BHFilter::filterNameStr(zv::IString* name) const
{
    if (name)
        name->set("Beam-hardening");
}
void BHFilter::filterDescriptionStr(zv::IString* description) const
{
    if (description)
        description->set("Beam-hardening correction of frame");
}
zv::IDevMpx* BHFilter::device() const { return mDevice; }
bool BHFilter::isDataSupported(zv::IData* data) const { return data && data->dataFormat() == ZV_DATAFORMAT_FRAME; }
// The new filter shares the core and the device but starts without masks and with default
// switches.
zv::IDataFilter* BHFilter::createNewInstance() const { return new BHFilter(mCore, mDevice); }
zv::IParamMgr* BHFilter::parameters() const { return nullptr; }
bool BHFilter::hasConfigGUI() const { return true; }
// Goes through the IBHFilter base, the interface whose id getObjectID reports.
zv::IObject* BHFilter::privateInterface() { return static_cast<IBHFilter*>(this); }
// The filter must have been created with new, and nothing may touch it after this call.
void BHFilter::destroy() { delete this; }
uint32_t BHFilter::getObjectID() { return IBHFilter::OBJECT_ID; }
const char* BHFilter::getObjectName() { return "BHFilterInterface"; }

void BHFilter::setInterpolateBadPixelsEnabled(bool on) { mInterpolate = on; }
bool BHFilter::isInterpolateBadPixelsEnabled() { return mInterpolate; }
void BHFilter::setUseZeroPixelsAsBad(bool on) { mUseZeroAsBad = on; }
bool BHFilter::isUseZeroPixelsAsBadEnabled() { return mUseZeroAsBad; }
// Takes effect with the next filterFrame: on compares each pixel with its column's tdiProfile
// value, off with the mask's own value for that pixel.
void BHFilter::setTDI(bool on) { mTDI = on; }
// This is the owning list itself. Masks are better taken out with removeMask, which also frees
// them and resets mMaskSize once the list is empty.
std::vector<BHMask*>& BHFilter::masks() { return mMasks; }
std::string BHFilter::lastError() const { return mLastError; }

// ---- masks ----------------------------------------------------------------------------------

int BHFilter::addMaskFromFrame(zv::IMpxFrame* frame, double thickness, double acqTime)
{
    // The file loaders pass null on when nothing could be read, so this test is also their final
    // failure path.
    if (!frame)
        return logError(ZV_ERR_INVALID_ARG, "Frame cannot be null");
    const uint64_t size = frame->size();
    const uint64_t width = frame->width();
    const uint64_t height = frame->height();
    // Profiles go by column: a frame of the same pixel count in another shape does not fit.
    const bool shapeDiffers = !mMasks.empty() && mMasks.front()->width != 0 &&
                              (mMasks.front()->width != width || mMasks.front()->height != height);
    // mMaskSize can be set while the list is empty, by a bad-pixel map loaded before the first
    // mask; that mask must then fit the map. The shape test catches what the size cannot: 256 x
    // 128 and 128 x 256 both have 32768 pixels.
    if ((mMaskSize != 0 && size != mMaskSize) || shapeDiffers)
        return logError(ZV_ERR_INVALID_ARG, "Dimensions of frame does not match");
    zv::DataBuff<double> values;
    if (size == 0 || !valuesOf(frame, values))
        return logError(ZV_ERR_INVALID_ARG, "Dimensions of frame does not match");
    // AUTO is the exact value -1.0, so comparing doubles for equality is reliable here.
    if (acqTime == AUTO)
        acqTime = frame->acqTime();

    // The mask keeps raw counts for now and logarithmed stays false; logarithmMasks converts it at
    // the first correction.
    auto* mask = new BHMask;
    mask->name = str::format("Mask %d", static_cast<int>(mMasks.size() + 1));
    mask->acqTime = acqTime;
    mask->thickness = thickness;
    mask->width = width;
    mask->height = height;
    mask->data.resize(size);
    std::copy(values.data(), values.data() + size, mask->data.data);
    mask->tdiProfile.resize(width);
    // Each value is divided before it is added, which gives the column's mean: with two rows
    // holding 10 and 30 the sum is 5 + 15 = 20. A mean stays on the scale of one pixel, so the
    // same acquisition time turns both arrays into rates.
    for (uint64_t x = 0; x < width; ++x) {
        double sum = 0;
        for (uint64_t y = 0; y < height; ++y)
            sum += mask->data.data[y * width + x] / static_cast<double>(height);
        mask->tdiProfile.data[x] = sum;
    }
    if (mMaskSize == 0)
        mMaskSize = size;
    // The list owns the mask from here. It goes to the end whatever its thickness, and sortMasks
    // puts it in its place.
    mMasks.push_back(mask);
    return 0;
}

int BHFilter::addMaskFromFile(const char* path, double thickness, double acqTime)
{
    zv::IDataMgr* mgr = mCore ? mCore->dataMgr() : nullptr;
    // The reference is given back when the function ends, which is early enough since
    // addMaskFromFrame copies the values.
    FrameRef frame(mgr && path ? mgr->loadFrame(path, 0) : nullptr);
    if (!frame.frame)
        logError(ZV_ERR_OPEN_FILE, "Cannot load mask from file (%s)", path ? path : "");
    return addMaskFromFrame(frame.frame, thickness, acqTime);
}

// Adds up all frames of all the files into one mask and adds up their times as well, so the later
// division by time gives the mean rate. A given acqTime counts per frame: three frames at 2
// seconds make a mask of 6 seconds.
int BHFilter::addMaskFromFiles(const std::vector<std::string>& paths, double thickness, double acqTime)
{
    zv::IDataMgr* mgr = mCore ? mCore->dataMgr() : nullptr;
    if (!mgr)
        return addMaskFromFrame(nullptr, thickness, acqTime);
    FrameRef sum;
    double total = 0;
    for (const std::string& path : paths) {
        if (!mgr->isFrameFile(path.c_str()))
            continue;
        const uint32_t count = mgr->frameCountInFile(path.c_str());
        for (uint32_t j = 0; j < count; ++j) {
            FrameRef frame(mgr->loadFrame(path.c_str(), j));
            if (!frame.frame) {
                logError(ZV_ERR_OPEN_FILE, "Cannot load mask from file (%s)", path.c_str());
                // A frame that cannot be read adds neither counts nor time, so the rate of the
                // remaining ones stays right.
                continue;
            }
            // The first frame that loads fixes the shape of the sum; the later ones must match it.
            if (!sum.frame) {
                sum.reset(mgr->createFrame(frame.frame->width(), frame.frame->height(), ZV_FRAMETYPE_DOUBLE));
                if (!sum.frame)
                    return logError(ZV_ERR_INVALID_ARG, "Dimensions of frames does not match");
                sum.frame->fillWithZeros();
            }
            // Equal size and equal width together imply equal height.
            if (frame.frame->size() != sum.frame->size() || frame.frame->width() != sum.frame->width())
                return logError(ZV_ERR_INVALID_ARG, "Dimensions of frames does not match");
            const double t = acqTime == AUTO ? frame.frame->acqTime() : acqTime;
            // Written as a negation so that NaN is refused along with zero and negative times.
            if (!(t > 0))
                return logError(ZV_ERR_INVALID_ARG, "Acquisition time cannot be zero");
            sum.frame->addToFrame(frame.frame);
            total += t;
        }
    }
    // When no frame was loaded, sum.frame is still null and addMaskFromFrame refuses it.
    return addMaskFromFrame(sum.frame, thickness, total);
}

// Builds one mask from the sum of the device's acquired frames, with the sum of their times. The
// user may be asked once for a sub-frame, and that choice holds for every frame.
int BHFilter::addMaskFromAcqData(double thickness)
{
    // The pointer is taken once, so the null test and the later uses concern the same device even
    // if releaseDevice runs on another thread.
    zv::IDevMpx* const dev = mDevice;
    if (!dev || dev->acqDataCount() == 0)
        return logError(-1, "No data measured.");
    zv::IDataMgr* mgr = mCore ? mCore->dataMgr() : nullptr;
    FrameRef sum(mgr ? mgr->createFrame(dev->width(), dev->height(), ZV_FRAMETYPE_U32) : nullptr);
    if (!sum.frame)
        return logError(ZV_ERR_INVALID_ARG, "Dimensions of frames does not match");
    sum.frame->fillWithZeros();
    // This frame serves only for the sub-frame question; the loop below fetches each frame again
    // by its index.
    FrameRef last(dev->lastAcqFrameRefInc());
    bool noGui = false;
    const int sub = askSubFrame(mCore, last.frame, "Select sub-frame for Beam-Hardening correction", &noGui);
    double total = 0;
    for (uint32_t i = 0; i < dev->acqDataCount(); ++i) {
        FrameRef frame(dev->acqFrameRefInc(i));
        if (!frame.frame)
            continue;
        // The time is that of the whole frame, also where only a sub-frame of it is added.
        total += frame.frame->acqTime();
        // A borrowed pointer: the FrameRef gives back the frame's reference and nothing is
        // released for the part.
        zv::IMpxFrame* part = frame.frame;
        // The chosen sub-frame only where this frame has it.
        if (sub >= 0 && frame.frame->subFrameCount() > static_cast<uint32_t>(sub))
            part = frame.frame->subFrames()[static_cast<size_t>(sub)];
        if (sum.frame->addToFrame(part) != 0)
            return logError(ZV_ERR_INVALID_ARG, "Dimensions of frames does not match");
    }
    return addMaskFromFrame(sum.frame, thickness, total);
}

int BHFilter::removeMask(unsigned index)
{
    if (index >= mMasks.size())
        return logError(ZV_ERR_INVALID_ARG, "Cannot remove mask. Invalid index (%u >= %u)", index,
                        static_cast<unsigned>(mMasks.size()));
    delete mMasks[index];
    mMasks.erase(mMasks.begin() + index);
    // With the last mask gone the size is free again, so the next mask may come from a frame of
    // other dimensions.
    if (mMasks.empty())
        mMaskSize = 0;
    return 0;
}

int BHFilter::removeAllMasks()
{
    clearMasks();
    mMaskSize = 0;
    return 0;
}

// Both the bracket search and the bad-pixel test compare neighbours in list order and do not sort,
// so the order has to be right before they run. Masks of equal thickness keep their relative
// order.
void BHFilter::sortMasks()
{
    std::stable_sort(mMasks.begin(), mMasks.end(),
                     [](const BHMask* a, const BHMask* b) { return a->thickness < b->thickness; });
}

// The flag on each mask makes repeated calls harmless, which filterFrame relies on by calling this
// for every frame. A mask without a positive time ends the loop, and it and the unconverted masks
// behind it stay raw.
void BHFilter::logarithmMasks()
{
    for (BHMask* mask : mMasks) {
        if (mask->logarithmed)
            continue;
        if (!(mask->acqTime > 0)) {
            logError(ZV_ERR_INVALID_ARG, "Acquisition time cannot be zero");
            return;
        }
        const double t = mask->acqTime;
        for (Buffer<double>* values : {&mask->tdiProfile, &mask->data})
            for (uint64_t i = 0; i < values->size; ++i) {
                const double x = values->data[i];
                // A count of 200 in 2 seconds becomes ln(100), about 4.605. Zero or negative
                // counts have no logarithm and are stored as 0, the value of a rate of 1 per
                // second.
                values->data[i] = x > 0 ? std::log(x / t) : 0.0;
            }
        mask->logarithmed = true;
    }
}

// ---- correction -----------------------------------------------------------------------------

namespace {

// One pass over the pixels: each value becomes the thickness interpolated between the two
// masks that bracket ln(value / t) (the first or last pair beyond them). refs[k] holds mask
// k's values per pixel, or per column for time delayed integration. false, with the pixels
// before the first counted one set, when a pixel counts but t is not above 0.
template <bool ByColumn>
bool correctPixels(double* v, uint64_t count, uint64_t width, double t, const std::vector<const double*>& refs,
                   const std::vector<double>& thickness)
{
    const size_t n = refs.size();
    // Without a usable time only pixels without counts have an answer, which is 0. The first pixel
    // that did count ends the pass.
    if (!(t > 0)) {
        for (uint64_t i = 0; i < count; ++i) {
            if (v[i] > 0)
                return false;
            v[i] = 0;
        }
        return true;
    }
    // A line needs two masks; with fewer the whole frame becomes 0.
    if (n < 2) {
        for (uint64_t i = 0; i < count; ++i)
            v[i] = 0;
        return true;
    }
    // The logarithms first, in a loop of their own: the search below branches on each one,
    // and a call whose result is waited for at once would leave the processor idle. Pixels
    // without counts are marked by NaN until the second pass.
    for (uint64_t i = 0; i < count; ++i)
        v[i] = v[i] > 0 ? std::log(v[i] / t) : std::numeric_limits<double>::quiet_NaN();
    // Follows i modulo width by counting, which spares a division for each pixel.
    uint64_t x = 0;
    for (uint64_t i = 0; i < count; ++i, ++x) {
        if (ByColumn && x == width)
            x = 0;
        const uint64_t at = ByColumn ? x : i;
        const double L = v[i];
        if (std::isnan(L)) {
            v[i] = 0;
            continue;
        }
        // Preset to the last pair, which then serves both a value between the last two masks and
        // one below them all.
        size_t a = n - 2;
        // More counts than behind the first mask: the line through the first pair is extended,
        // which can give a thickness below that of the first mask.
        if (L >= refs[0][at]) {
            a = 0;
        } else {
            // Thicker masks let less through, so the references fall as j grows and the first one
            // not above L closes the bracket.
            for (size_t j = 1; j < n; ++j)
                if (L >= refs[j][at]) {
                    a = j - 1;
                    break;
                }
            // Below every mask: the last pair (a stays n - 2).
        }
        const double ma = refs[a][at];
        const double d = refs[a + 1][at] - ma;
        // With thicknesses 0, 1, 2 and references 5, 4, 2, L = 3 picks a = 1, so ma = 4, d = -2
        // and the result is (3 - 4) * (1 / -2) + 1 = 1.5. L = 6 extends the first pair to -1, and
        // L = 1 the last pair to 2.5. Two equal references give no slope, so the result is 0
        // instead of a division by zero.
        v[i] = d == 0 ? 0.0 : (L - ma) * ((thickness[a + 1] - thickness[a]) / d) + thickness[a];
    }
    return true;
}

} // namespace

// Converts the frame to doubles, brings the masks to logarithms, picks those that fit, corrects
// the pixels and then fills in the bad ones. The conversion comes before the time check, so a
// refused frame may already have become a frame of doubles.
int BHFilter::filterFrame(zv::IMpxFrame* frame, double acqTime)
{
    if (!frame)
        return logError(ZV_ERR_INVALID_ARG, "Frame cannot be null");
    // Has to precede dataDouble(), whose pointer is used for everything below.
    frame->setFrameType(ZV_FRAMETYPE_DOUBLE);
    double* v = frame->dataDouble();
    const uint64_t count = frame->size();
    const uint64_t width = frame->width();
    logarithmMasks();
    // A negative time would give logarithms of negative rates: refused like 0.
    const bool badTime = !(acqTime > 0);
    // In time delayed integration a bad time is not refused yet: correctPixels accepts it for a
    // frame in which no pixel counted.
    if (!mTDI && badTime)
        return logError(ZV_ERR_INVALID_ARG, "Acquisition time cannot be zero");
    // Only converted masks whose arrays fit this frame take part; a mask left raw by a zero
    // time, or one read from a store in another shape, would be read out of its bounds.
    std::vector<const BHMask*> usable;
    // Stops at the first unusable mask instead of skipping it, so the masks taken are an unbroken
    // start of the list. If the third of five is raw, the first two are used.
    for (const BHMask* mask : mMasks) {
        if (!mask->logarithmed)
            break;
        if (mTDI ? mask->tdiProfile.size != width : mask->data.size != count)
            break;
        usable.push_back(mask);
    }
    if (!v && count)
        return logError(ZV_ERR_INVALID_ARG, "Frame cannot be null");
    std::vector<const double*> refs;
    // Runs parallel to refs: the same index means the same mask in both.
    std::vector<double> thickness;
    for (const BHMask* mask : usable) {
        refs.push_back(mTDI ? mask->tdiProfile.data : mask->data.data);
        thickness.push_back(mask->thickness);
    }
    const bool corrected = mTDI ? correctPixels<true>(v, count, width, acqTime, refs, thickness)
                                : correctPixels<false>(v, count, width, acqTime, refs, thickness);
    if (!corrected)
        return logError(ZV_ERR_INVALID_ARG, "Acquisition time cannot be zero");
    // Comes last because it averages corrected neighbours and may treat zero results as bad. If it
    // fails, the error is logged and the corrected frame still counts as a success.
    if (mInterpolate)
        interpolateBadPixels(frame);
    return 0;
}

// Shared entry check of both apply methods. *code is written only on failure, so the callers test
// the returned pointer.
zv::IMpxFrame* BHFilter::frameToFilter(const zv::IData* data, int* code)
{
    auto* input = const_cast<zv::IData*>(data);
    zv::IMpxFrame* frame = input && input->dataFormat() == ZV_DATAFORMAT_FRAME ? input->asIMpxFrame(0) : nullptr;
    if (!frame) {
        *code = logError(ZV_ERR_INVALID_ARG, "Cannot filter data that is not of type IMpxFrame");
        return nullptr;
    }
    const bool shapeDiffers = !mMasks.empty() && mMasks.front()->width != 0 &&
                              (mMasks.front()->width != frame->width() || mMasks.front()->height != frame->height());
    // Without any mask or map mMaskSize is 0, so a frame with pixels is refused here before any
    // correction starts.
    if (frame->size() != mMaskSize || shapeDiffers) {
        *code = logError(ZV_ERR_BAD_BIN_SETTINGS, "Frame dimensions do not match");
        return nullptr;
    }
    return frame;
}

// Leaves the input as it is and corrects a duplicate, which is handed to the caller;
// applyFilterReplace overwrites the given frame instead.
zv::IData* BHFilter::applyFilter(const zv::IData* data, int)
{
    int code = 0;
    zv::IMpxFrame* frame = frameToFilter(data, &code);
    if (!frame)
        return nullptr;
    // A frame without a recorded time is taken as one second, so its counts are used directly as a
    // rate. A negative time is passed on and filterFrame judges it.
    const double t = frame->acqTime() == 0 ? 1.0 : frame->acqTime();
    zv::IMpxFrame* copy = frame->duplicateFrame();
    if (!copy)
        return nullptr;
    filterFrame(copy, t);
    return copy;
}

int BHFilter::applyFilterReplace(zv::IData* data, int)
{
    int code = 0;
    zv::IMpxFrame* frame = frameToFilter(data, &code);
    if (!frame)
        return code;
    const double t = frame->acqTime() == 0 ? 1.0 : frame->acqTime();
    return filterFrame(frame, t);
}

// ---- settings -------------------------------------------------------------------------------

int BHFilter::saveToSettings(zv::ISettings* settings)
{
    // An empty list is normally not written. If the store once held masks it must be, since
    // otherwise the old count would bring the removed masks back at the next load.
    if (!settings || (mMasks.empty() && !mHadStoredMasks))
        return 0;
    // The count also cancels leftovers: loadFromSettings ignores mask sections whose index is not
    // below it.
    settings->setInt("Settings", "MaskCount", static_cast<int32_t>(mMasks.size()));
    settings->setBool("Settings", "InterpolateBadPixels", mInterpolate);
    settings->setBool("Settings", "UseZeroAsBadPixels", mUseZeroAsBad);
    for (size_t i = 0; i < mMasks.size(); ++i) {
        const BHMask* mask = mMasks[i];
        // Sections are numbered from 0 by position in the list, so the order of the masks survives
        // saving and loading.
        const std::string section = str::format("Mask%d", static_cast<int>(i));
        const char* s = section.c_str();
        settings->setString(s, "Name", mask->name.c_str());
        settings->setDouble(s, "AcqTime", mask->acqTime);
        settings->setDouble(s, "Thickness", mask->thickness);
        // Saved with the values because it tells what they are; without it a reload would take the
        // logarithm of logarithms.
        settings->setBool(s, "Logarithmed", mask->logarithmed);
        settings->setInt(s, "Size", static_cast<int32_t>(mask->data.size));
        settings->setInt(s, "Width", static_cast<int32_t>(mask->width));
        settings->setInt(s, "Height", static_cast<int32_t>(mask->height));
        // Lengths are in bytes, and loading compares them with Size and Width times the size of a
        // double.
        settings->setBuffer(s, "Data", mask->data.data, mask->data.size * sizeof(double));
        settings->setBuffer(s, "TDIData", mask->tdiProfile.data, mask->tdiProfile.size * sizeof(double));
    }
    return 0;
}

int BHFilter::loadFromSettings(zv::ISettings* settings)
{
    if (!settings)
        return 0;
    mSettingsPath = settings->getFilePath();
    // The present masks go first, so after a load the list holds only what this store supplied.
    removeAllMasks();
    const int32_t count = settings->getInt("Settings", "MaskCount", 0);
    if (count != 0)
        mHadStoredMasks = true;
    // The current setting is the default, so a store without the item leaves it unchanged.
    mInterpolate = settings->getBool("Settings", "InterpolateBadPixels", mInterpolate);
    mUseZeroAsBad = settings->getBool("Settings", "UseZeroAsBadPixels", mUseZeroAsBad);
    // Only the mask sections the store holds can give masks: walk those, in index order,
    // rather than every index up to a count that a damaged store may have made huge.
    zv::StrList sections;
    settings->getPathItemsList("", &sections);
    std::vector<int32_t> present;
    for (uint32_t k = 0; k < sections.size(); ++k) {
        const int64_t i = str::indexedNameNumber(sections.get(k), "Mask");
        // With a MaskCount of 3 and the sections Mask0, Mask2 and Mask7, the indices 0 and 2 are
        // kept. Gaps are allowed; the later masks move up in the list.
        if (i >= 0 && i < count)
            present.push_back(static_cast<int32_t>(i));
    }
    // Sorted as numbers, since by name Mask10 would come before Mask2. Duplicates are dropped so
    // that no section is read twice.
    std::sort(present.begin(), present.end());
    present.erase(std::unique(present.begin(), present.end()), present.end());
    int result = 0;
    // The mismatch is reported through the return value, yet reading goes on, so a non-zero result
    // can come with masks loaded.
    if (count > 0 && static_cast<uint64_t>(count) > sections.size())
        result = logError(ZV_ERR_BAD_BIN_SETTINGS,
                          "Stored masks of %s: MaskCount %d is more than the store's %u sections; only the masks present are read",
                          mSettingsPath.c_str(), static_cast<int>(count), sections.size());
    for (const int32_t i : present) {
        const std::string section = str::format("Mask%d", static_cast<int>(i));
        const char* s = section.c_str();
        const int32_t size = settings->getInt(s, "Size", 0);
        // An empty or missing mask is passed over without a message.
        if (size == 0)
            continue;
        const int32_t width = settings->getInt(s, "Width", 0);
        const int32_t height = settings->getInt(s, "Height", 0);
        // A damaged store must not size arrays or give masks the correction reads past.
        const bool shapeOk = size > 0 && width > 0 && height > 0 &&
                             static_cast<int64_t>(width) * height == size &&
                             (mMasks.empty() || (mMasks.front()->width == static_cast<uint64_t>(width) &&
                                                 mMasks.front()->height == static_cast<uint64_t>(height)));
        // A capacity of 0 asks for the item's size (some stores refuse a null pointer).
        unsigned char probe = 0;
        uint64_t dataBytes = 0, tdiBytes = 0;
        settings->getBuffer(s, "Data", &probe, &dataBytes);
        settings->getBuffer(s, "TDIData", &probe, &tdiBytes);
        // A mask of width 4 and height 3 needs size 12, 96 bytes of data and 32 bytes of column
        // profile. Anything else is skipped before memory is allocated, and the other masks are
        // still read.
        if (!shapeOk || dataBytes != static_cast<uint64_t>(size) * sizeof(double) ||
            tdiBytes != static_cast<uint64_t>(width) * sizeof(double)) {
            logError(ZV_ERR_BAD_BIN_SETTINGS, "Stored mask %s skipped: its size %d, width %d and height %d do not fit its data",
                     s, static_cast<int>(size), static_cast<int>(width), static_cast<int>(height));
            continue;
        }
        auto* mask = new BHMask;
        zv::String name;
        settings->getStringStr(s, "Name", "", &name);
        mask->name = name.str();
        mask->acqTime = settings->getDouble(s, "AcqTime", 1.0);
        mask->thickness = settings->getDouble(s, "Thickness", 1.0);
        mask->logarithmed = settings->getBool(s, "Logarithmed", false);
        mask->width = static_cast<uint64_t>(width);
        mask->height = static_cast<uint64_t>(height);
        mask->data.resize(static_cast<uint64_t>(size));
        mask->tdiProfile.resize(static_cast<uint64_t>(width));
        uint64_t n = dataBytes;
        const int rcData = settings->getBuffer(s, "Data", mask->data.data, &n);
        // n carries the buffer's capacity in and may be changed by the call before, so it is set
        // anew for the second buffer.
        n = tdiBytes;
        const int rcTdi = settings->getBuffer(s, "TDIData", mask->tdiProfile.data, &n);
        if (rcData != 0 || rcTdi != 0) {
            // The mask is not in the list yet, so nothing else would free it.
            delete mask;
            continue;
        }
        mMasks.push_back(mask);
    }
    // One mask can speak for all, because the shape check let in only masks shaped like the first.
    if (!mMasks.empty())
        mMaskSize = mMasks.front()->data.size;
    return result;
}

void BHFilter::saveToSettingsFile()
{
    saveFilterSettingsFile(mCore, mSettingsPath, this);
}

// ---- settings window ------------------------------------------------------------------------

namespace {

// Calls the same method again, this time on the GUI thread, where it gets past the thread test and
// opens the window.
void showWindowOnGuiThread(unsigned long long filter)
{
    auto* self = reinterpret_cast<BHFilter*>(filter);
    self->showConfigGUI();
}

} // namespace

void BHFilter::showConfigGUI()
{
    if (!onGuiThread()) {
        zv::IGUI* gui = mCore ? mCore->gui() : nullptr;
        if (gui && qApp)
            gui->runInGuiThread(showWindowOnGuiThread, reinterpret_cast<unsigned long long>(this), true);
        else
            logError(0, "Cannot show the beam-hardening settings. There is no GUI");
        return;
    }
    // Created on first use and shown again later. It has no parent widget, so the filter's
    // destructor is what deletes it.
    if (!mWindow)
        mWindow = new DlgBHStg(nullptr, this, mCore);
    mWindow->showDialog();
}

} // namespace PluginSieveworks
