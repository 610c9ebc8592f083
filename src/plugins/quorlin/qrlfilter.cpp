/*
 * Corrects 512 x 512 frames by moving their chips, either into a new frame (applyFilter) or in
 * place (applyFilterReplace). Both paths leave the pixel work to the shared ChipOffsets, which
 * also stores the normalised offsets, so one call can change the offsets that the next call and
 * the other instances use. Only applyFilter records its input, under mLastMutex, for showConfigGUI
 * to preview later.
 */
#include "qrlfilter.h"

#include "zv/IData.h"
#include "zv/IDataMgr.h"
#include "zv/IMpxFrame.h"
#include "zv/IZarvo.h"

namespace PluginQuorlin {

namespace {
constexpr int kInvalidArg = -1005;
}

QrlFilter::QrlFilter(zv::IZarvo* core, std::shared_ptr<ChipOffsets> offsets, ShowWindow showWindow)
    : mCore(core), mOffsets(std::move(offsets)), mShowWindow(std::move(showWindow))
{
}

QrlFilter::~QrlFilter()
{
    if (mLast)
        mLast->decRefCount();
}

int QrlFilter::filterType() const { return ZV_DATAFILTER_NORMAL; }
void QrlFilter::filterNameStr(zv::IString* name) const
{
    if (name)
        name->set("Quorlin");
}
void QrlFilter::filterDescriptionStr(zv::IString* description) const
{
    if (description)
        description->set("Quorlin Correction");
}
zv::IDev* QrlFilter::device() const { return nullptr; }
bool QrlFilter::isDataSupported(zv::IData* data) const { return data && data->dataFormat() == ZV_DATAFORMAT_FRAME; }
// The new instance shares the offsets and the window callback but starts with no last frame.
zv::IDataFilter* QrlFilter::createNewInstance() const { return new QrlFilter(mCore, mOffsets, mShowWindow); }
zv::IParamMgr* QrlFilter::parameters() const { return nullptr; }
bool QrlFilter::hasConfigGUI() const { return true; }
int QrlFilter::saveToSettings(zv::ISettings*) { return 0; }
int QrlFilter::loadFromSettings(zv::ISettings*) { return 0; }
zv::IObject* QrlFilter::privateInterface() { return nullptr; }
void QrlFilter::destroy() { delete this; }

zv::IMpxFrame* QrlFilter::frameOf(zv::IData* data)
{
    if (!data || data->dataFormat() != ZV_DATAFORMAT_FRAME)
        return nullptr;
    return data->asIMpxFrame(0);
}

zv::IMpxFrame* QrlFilter::transform(zv::IMpxFrame* frame)
{
    zv::IDataMgr* mgr = mCore ? mCore->dataMgr() : nullptr;
    return mOffsets ? mOffsets->transform(mgr, frame) : nullptr;
}

zv::IData* QrlFilter::applyFilter(const zv::IData* data, int)
{
    auto* input = const_cast<zv::IData*>(data);
    zv::IMpxFrame* frame = frameOf(input);
    if (!frame)
        return nullptr;
    // A frame that cannot be corrected is no frame to preview: the last one stays.
    if (frame->width() != kFrameSide || frame->height() != kFrameSide)
        return nullptr;
    {
        std::lock_guard<std::mutex> guard(mLastMutex);
        // Taken before the old reference is dropped: when the same data comes twice in a row, its
        // count could otherwise reach zero here.
        input->incRefCount();
        if (mLast)
            mLast->decRefCount();
        mLast = input;
    }
    return transform(frame);
}

int QrlFilter::applyFilterReplace(zv::IData* data, int)
{
    zv::IMpxFrame* frame = frameOf(data);
    if (!frame || frame->frameType() != ZV_FRAMETYPE_I16)
        return kInvalidArg;
    zv::IMpxFrame* t = transform(frame);
    if (!t)
        return kInvalidArg;
    // The result can be larger than the input, so the frame is resized before the pixels go in:
    // with the other offsets 0, a right-hand chip moved 3 columns to the right gives 515 x 512.
    int rc = frame->resize(t->width(), t->height());
    if (rc == 0)
        rc = frame->setData(t->dataI16(), t->byteSize());
    t->destroy();
    return rc;
}

void QrlFilter::showConfigGUI()
{
    if (!mShowWindow)
        return;
    zv::IData* last = nullptr;
    {
        std::lock_guard<std::mutex> guard(mLastMutex);
        last = mLast;
        // A reference of its own, because applyFilter may replace mLast once the lock is released;
        // the callback runs unlocked so that filtering need not wait for the window.
        if (last)
            last->incRefCount();
    }
    mShowWindow(last ? last->asIMpxFrame(0) : nullptr);
    if (last)
        last->decRefCount();
}

} // namespace PluginQuorlin
