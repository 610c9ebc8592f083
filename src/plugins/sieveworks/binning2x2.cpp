/*
 * Replaces each full 2 x 2 block of a frame with its sum, either on a duplicate (applyFilter) or
 * in the caller's own frame (applyFilterReplace). Both check the data format, convert the frame to
 * doubles and pass its buffer to binValues, which does all the arithmetic. The conversion has to
 * come first, because binValues works on a plain array of doubles.
 */
#include "binning2x2.h"

#include "zv/IData.h"
#include "zv/IMpxFrame.h"
#include "zv/IParam.h"

namespace PluginSieveworks {

Binning2x2::Binning2x2(zv::IZarvo* core, zv::IDevMpx* device)
    : mCore(core), mDevice(device), mParams(core ? core->createParamMgr() : nullptr)
{
    if (mParams)
        mParams->createString("Version", "Version", "1.0", nullptr, 0, ZV_PAR_READONLY);
}

Binning2x2::~Binning2x2()
{
    // Null when the filter was built without a core.
    if (mParams)
        mParams->destroy();
}

int Binning2x2::filterType() const { return ZV_DATAFILTER_NORMAL; }
void Binning2x2::filterNameStr(zv::IString* name) const
{
    if (name)
        name->set("Binning 2x2");
}
void Binning2x2::filterDescriptionStr(zv::IString* description) const
{
    if (description)
        description->set("Binning 2x2");
}
zv::IDevMpx* Binning2x2::device() const { return mDevice; }
bool Binning2x2::isDataSupported(zv::IData* data) const { return data && data->dataFormat() == ZV_DATAFORMAT_FRAME; }
// The new filter shares the core and the device but creates its own parameter manager, so each
// instance destroys only its own.
zv::IDataFilter* Binning2x2::createNewInstance() const { return new Binning2x2(mCore, mDevice); }
zv::IParamMgr* Binning2x2::parameters() const { return mParams; }
bool Binning2x2::hasConfigGUI() const { return false; }
void Binning2x2::showConfigGUI() {}
int Binning2x2::saveToSettings(zv::ISettings*) { return 0; }
int Binning2x2::loadFromSettings(zv::ISettings*) { return 0; }
zv::IObject* Binning2x2::privateInterface() { return nullptr; }
// Deletes the object itself, so the filter must live on the heap and must not be touched
// afterwards.
void Binning2x2::destroy() { delete this; }

// A block 1, 2 / 3, 4 becomes four times 10.
void Binning2x2::binValues(double* values, uint32_t width, uint32_t height)
{
    const size_t w = width;
    // Written as r + 1 < height because height - 1 would wrap for a height of 0. With a height of
    // 5, r takes 0 and 2, and row 4 stays as it is.
    for (size_t r = 0; r + 1 < height; r += 2) {
        double* top = values + r * w;
        double* bottom = top + w;
        for (size_t c = 0; c + 1 < width; c += 2) {
            // All four values are read before the first one is overwritten.
            const double s = top[c] + top[c + 1] + bottom[c] + bottom[c + 1];
            top[c] = top[c + 1] = bottom[c] = bottom[c + 1] = s;
        }
    }
}

zv::IData* Binning2x2::applyFilter(const zv::IData* data, int)
{
    auto* input = const_cast<zv::IData*>(data);
    if (!input || input->dataFormat() != ZV_DATAFORMAT_FRAME)
        return logError(static_cast<zv::IData*>(nullptr), "Cannot filter data that is not of type IMpxFrame");
    zv::IMpxFrame* frame = input->asIMpxFrame(0);
    zv::IMpxFrame* copy = frame ? frame->duplicateFrame() : nullptr;
    if (!copy)
        return logError(static_cast<zv::IData*>(nullptr), "Cannot duplicate frame");
    // From here on this method holds the duplicate, so a failed conversion must release it before
    // returning.
    if (copy->setFrameType(ZV_FRAMETYPE_DOUBLE) != 0) {
        copy->decRefCount();
        return logError(static_cast<zv::IData*>(nullptr), "Cannot convert frame to double");
    }
    // An empty frame is no error: it is returned without asking for its data.
    if (double* values = copy->size() ? copy->dataDouble() : nullptr)
        binValues(values, copy->width(), copy->height());
    return copy;
}

int Binning2x2::applyFilterReplace(zv::IData* data, int)
{
    if (!data || data->dataFormat() != ZV_DATAFORMAT_FRAME)
        return logError(0, "Cannot filter data that is not of type IMpxFrame");
    zv::IMpxFrame* frame = data->asIMpxFrame(0);
    if (!frame)
        return logError(0, "Cannot filter data that is not of type IMpxFrame");
    // The caller's frame itself changes type and stays a frame of doubles afterwards.
    if (int rc = frame->setFrameType(ZV_FRAMETYPE_DOUBLE))
        return logError(rc, "Cannot convert frame to double");
    if (double* values = frame->size() ? frame->dataDouble() : nullptr)
        binValues(values, frame->width(), frame->height());
    return 0;
}

} // namespace PluginSieveworks
