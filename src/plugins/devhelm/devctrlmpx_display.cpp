// The frame side of the pixel-device controller: the current frame and its sub-frame tabs,
// filter and normalisation by time, the values into the frame widget with the masked-pixel
// overlay, the statistics region and the value tooltip with region statistics.
#include <QLocale>
#include <QSignalBlocker>
#include <QTabBar>

#include <cmath>
#include <vector>

#include "databuff.h"
#include "devctrlmpx.h"
#include "qmpxframe.h"
#include "zv/IDataFilter.h"
#include "zv/IMpxPixCfg.h"
#include "zv/IZarvo.h"

#if __has_include("pnlimageprops.h")
#include "pnlimageprops.h"
// Set only when the panel's header is found at compile time. Without it, the calls to that panel
// further down are left out of the build.
#define DEVHELM_IMAGE_PROPS 1
#endif
#if __has_include("pnlimageinfo.h")
#include "pnlimageinfo.h"
#define DEVHELM_IMAGE_INFO 1
#endif
#if __has_include("pnlhistogram.h")
#include "pnlhistogram.h"
#define DEVHELM_HISTOGRAM 1
#endif

namespace PluginDevhelm {

namespace {

// The values of f, of element type T (read by values()), handed to the widget as its matrix;
// false when the frame stayed locked past the bound. The acquisition thread adds each new frame
// into the integral frame while it is shown, so the pixels are copied under the frame's lock,
// which every change of the frame takes. The widget gets the copy after the lock is released:
// its redraw calls back into the controller, whose lock a device listener may hold while it
// waits for this frame's lock.
template <typename T, typename Values>
bool putValues(QMpxFrame* widget, zv::IMpxFrame* f, Values values)
{
    // The lock call returns 0 on success; after a timeout nothing has been read and there is
    // nothing to unlock.
    if (f->lock(ZV_DEFAULT_LOCK_TIMEOUT) != 0)
        return false;
    // Read under the same lock as the pixels, so size and data belong together.
    const uint32_t width = f->width(), height = f->height();
    std::vector<T> copy;
    // A null pointer leaves the copy empty and the widget untouched. The size is computed in
    // size_t, since 65536 by 65536 would wrap to 0 in 32 bits.
    if (const T* data = values())
        copy.assign(data, data + size_t(width) * height);
    f->unlock();
    if (!copy.empty())
        widget->setData(copy.data(), width, height);
    return true;
}

// QRect's right and bottom are the last pixels inside, hence the + 1: left 10 and right 19 make a
// width of 10.
zv::Region regionOf(const QRect& r) { return {r.left(), r.top(), r.right() - r.left() + 1, r.bottom() - r.top() + 1}; }

// General format with the shortest text that reads back exactly.
QString number(double v) { return QString::number(v, 'g', QLocale::FloatingPointShortest); }

} // namespace

void DevCtrlMpx::setCurrentFrame(zv::IMpxFrame* f)
{
    SyncHold hold(mFrameLock);
    // The new frame is counted before the old one is let go. If both are the same object holding
    // its last reference, the other order would destroy it.
    if (f)
        f->incRefCount();
    if (mCurrentFrame)
        mCurrentFrame->decRefCount();
    mCurrentFrame = f;
}

zv::IMpxFrame* DevCtrlMpx::currentFrame() const
{
    SyncHold hold(mFrameLock);
    // Counted under the lock, so another thread cannot replace and release the frame between
    // reading the pointer and taking the reference. The caller must release it; null means there
    // is no frame.
    if (mCurrentFrame)
        mCurrentFrame->incRefCount();
    return mCurrentFrame;
}

void DevCtrlMpx::setFrame(zv::IMpxFrame* f)
{
    setCurrentFrame(f);
    // Takes over the caller's reference: a frame handed in with count 1 goes to 2 in
    // setCurrentFrame and back to 1 here, held by the controller alone.
    if (f)
        f->decRefCount();
    onShowFrame();
}

void DevCtrlMpx::showMpxFrame(zv::IMpxFrame* f)
{
    setCurrentFrame(f);
    // Unlike setFrame, this leaves the caller's reference alone and does not draw; drawing is up
    // to the receivers of the signal.
    emit sigShowFrame();
}

void DevCtrlMpx::updateCurrentFrame()
{
    // While a matrix tab is selected, a new frame must not be painted over the matrix.
    if (mPixCfgType.load() != PixCfgFrame)
        return;
    zv::IMpxFrame* f = currentFrame();
    // With the configuration tabs up, the bar belongs to them and must not be refilled with
    // sub-frame names.
    if (!mPixCfgTabsShown)
        prepareSubFrameTabs();
    showFrame(f);
    if (f)
        f->decRefCount();
}

void DevCtrlMpx::onShowFrame()
{
    if (mPixCfgTabsShown) {
        updateCurrentFrame();
    } else {
        zv::IMpxFrame* f = currentFrame();
        prepareSubFrameTabs();
        showFrame(f);
        if (f)
            f->decRefCount();
    }
    // Raised even if there was no frame to draw.
    mDisplayReady = true;
}

void DevCtrlMpx::normalizeByTime(bool on)
{
    mNormalizeByTime = on;
    zv::IMpxFrame* f = currentFrame();
    if (f) {
        showFrame(f);
        f->decRefCount();
    }
}

void DevCtrlMpx::showMaskedPixels(bool show)
{
    mShowMaskedPixels = show;
    updateCurrentFrame();
}

void DevCtrlMpx::setFilter(zv::IDataFilter* filter)
{
    // Kept as a bare pointer without a reference; showFrame checks that the filter is still listed
    // before it uses it.
    mFilter = filter;
    zv::IMpxFrame* f = currentFrame();
    if (f) {
        showFrame(f);
        f->decRefCount();
    }
}

bool DevCtrlMpx::isFilterListed(const zv::IDataFilter* filter) const
{
    zv::IDataFilterMgr* mgr = mZarvo ? mZarvo->filterMgr() : nullptr;
    if (!mgr || !filter)
        return false;
    zv::PtrList<zv::IDataFilter*> list;
    mgr->deviceFilterList(mDev, true, &list);
    // Compares addresses only. The filter may already be destroyed, so nothing may be called on it
    // here.
    for (zv::IDataFilter* f : list.vect())
        if (f == filter)
            return true;
    return false;
}

// Draws in stages: pick the sub-frame, filter it, scale it by time, copy the values into the
// widget, then lay the mask over them. The filtered or scaled result is kept in mDisplayedFrame,
// so that statistics and tooltips work on what is seen. The caller's reference to f is not
// consumed.
void DevCtrlMpx::showFrame(zv::IMpxFrame* f)
{
    if (!f || !mFrame)
        return;
    // Read before f may be switched to a sub-frame, so the time used for scaling is that of the
    // whole frame.
    const double t = f->acqTime();
    const uint32_t subCount = f->subFrameCount();
    // -1 means that no sub-frame has been chosen; the first frame that has some starts with number
    // 0.
    if (mSubFrameIndex == -1 && subCount > 0)
        mSubFrameIndex = 0;
    if (mSubFrameIndex >= 0 && static_cast<uint32_t>(mSubFrameIndex) < subCount) {
        zv::PtrList<zv::IMpxFrame*> subs;
        f->subFrameList(&subs);
        if (zv::IMpxFrame* s = subs.get(static_cast<uint32_t>(mSubFrameIndex)))
            f = s; // the parent keeps it alive
    }

    // Stays null while the frame itself is shown; otherwise it owns one reference to a derived
    // frame.
    zv::IMpxFrame* p = nullptr;
    if (mPixCfgType.load() == PixCfgFrame) {
        // A filter removed by another thread is destroyed before its change notice arrives.
        if (mFilter && !isFilterListed(mFilter))
            mFilter = nullptr;
        if (mFilter && mFilter->isDataSupported(f)) {
            if (zv::IData* out = mFilter->applyFilter(f, mSubFrameIndex)) {
                // On success p takes over the reference of the filter's result; a result that
                // holds no frame is released at once.
                p = out->asIMpxFrame(0);
                if (!p)
                    out->decRefCount();
            }
        }
        // Scaling works in place, so it needs a frame of its own. A filter result serves already;
        // otherwise the frame is duplicated and the acquired counts stay as they are.
        if (mNormalizeByTime && !p)
            p = f->duplicateFrame();
        if (mNormalizeByTime && p) {
            // Changed to double before scaling, because integers would lose the fraction: 3 counts
            // in 2 s are 1.5.
            p->setFrameType(ZV_FRAMETYPE_DOUBLE);
            // With a time of 0.5 s the factor is 2 and 10 counts become 20; a time of 0 leaves the
            // values unscaled.
            p->multiplyWithValue(t != 0 ? 1.0 / t : 1.0);
        }
        // Dropped even when no new one follows, so that currentSubFrameOrFrame falls back to the
        // frame itself.
        if (mDisplayedFrame)
            mDisplayedFrame->decRefCount();
        mDisplayedFrame = nullptr;
        if (p) {
            const std::string name = f->frameName();
            if (!name.empty())
                p->setFrameName(name.c_str());
            p->setDevice(f->device());
            // A second reference, for mDisplayedFrame; the first one belongs to p and is released
            // at the end.
            p->incRefCount();
            mDisplayedFrame = p;
            f = p;
        }
    }

    QMpxImage* image = mFrame->image;
    // Compared before the new values go in, because afterwards the widget would already hold the
    // new size.
    const bool sizeChanged = f->width() != image->dataWidth || f->height() != image->dataHeight;
    const bool frameShown = mPixCfgType.load() == PixCfgFrame;
    // The overlay is the device's mask: it only means something on a frame of the device's size.
    zv::DataBuff<uint8_t> mask;
    bool overlay = false;
    if (mShowMaskedPixels && frameShown && f->isDeviceFrame() && mDev && f->width() == mDev->width() &&
        f->height() == mDev->height()) {
        zv::IMpxPixCfg* cfg = mDev->pixCfg();
        // The mask must also cover the whole frame, as setSpecialMask gets only a pointer and the
        // size: 256 by 256 needs 65536 bytes.
        overlay = cfg && cfg->maskMatrix(&mask, false) == 0 && mask.size() >= uint64_t(f->width()) * f->height();
    }
    // Set before the values go in, so that the widget's own redraw already shows it.
    image->showSpecialPixels = overlay;
    bool drawn = true;
    switch (f->frameType()) {
    case ZV_FRAMETYPE_I16: drawn = putValues<int16_t>(mFrame, f, [f] { return f->dataI16(); }); break;
    case ZV_FRAMETYPE_U32: drawn = putValues<uint32_t>(mFrame, f, [f] { return f->dataU32(); }); break;
    case ZV_FRAMETYPE_U64: drawn = putValues<uint64_t>(mFrame, f, [f] { return f->dataU64(); }); break;
    case ZV_FRAMETYPE_DOUBLE: drawn = putValues<double>(mFrame, f, [f] { return f->dataDouble(); }); break;
    default: drawn = false; break; // other element types are not drawn
    }
    if (overlay)
        mFrame->setSpecialMask(mask.data(), f->width(), f->height()); // redraws with the mask
    else if (!drawn)
        image->redraw();
    if (sizeChanged)
        mFrame->ensureAspectRatio();
    if (p)
        p->decRefCount();
}

void DevCtrlMpx::removeAllFrameTabs()
{
    if (!mTabBar)
        return;
    // The count is taken once, and the first tab is removed that many times as the rest move up.
    for (int n = mTabBar->count(); n > 0; --n)
        mTabBar->removeTab(0);
}

void DevCtrlMpx::switchPixCfgTabs(bool show, const QStringList& names)
{
    mPixCfgTabsShown = show;
    if (!mTabBar)
        return;
    const QSignalBlocker block(mTabBar);
    if (show) {
        removeAllFrameTabs();
        for (const QString& name : names)
            mTabBar->addTab(name);
        mTabBar->show();
        // Called directly, since the blocked bar reports no change. It also resets the type and
        // draws the first tab.
        onCurrentTabChanged(0);
    } else {
        mTabBar->hide();
        removeAllFrameTabs();
        // This frame must go before onShowFrame, because currentSubFrameOrFrame prefers it to the
        // current frame and statistics would still refer to the old matrix.
        if (mPixCfgFrame)
            mPixCfgFrame->decRefCount();
        mPixCfgFrame = nullptr;
        mPixCfgType = PixCfgFrame;
        onShowFrame();
    }
}

void DevCtrlMpx::prepareSubFrameTabs()
{
    zv::IMpxFrame* f = currentFrame();
    if (!f)
        return;
    if (!mTabBar) {
        f->decRefCount();
        return;
    }
    const uint32_t n = f->subFrameCount();
    const std::string name = f->frameName();
    if (n > 0) {
        zv::PtrList<zv::IMpxFrame*> subs;
        f->subFrameList(&subs);
        // The earlier state is remembered and put back instead of simply unblocking:
        // switchPixCfgTabs gets here through onShowFrame while its own blocker is active.
        const bool blocked = mTabBar->blockSignals(true);
        // With the same number of tabs only the texts change, which spares the bar a rebuild for
        // each new frame.
        if (static_cast<uint32_t>(mTabBar->count()) == n) {
            for (uint32_t i = 0; i < n; ++i)
                mTabBar->setTabText(int(i), QString::fromStdString(subs.get(i) ? subs.get(i)->frameName() : ""));
        } else {
            removeAllFrameTabs();
            for (uint32_t i = 0; i < n; ++i)
                mTabBar->addTab(QString::fromStdString(subs.get(i) ? subs.get(i)->frameName() : ""));
        }
        // A choice that no longer fits goes back to the first: index 5 with 3 tabs becomes 0.
        if (mSubFrameIndex < 0 || mSubFrameIndex >= mTabBar->count())
            mSubFrameIndex = 0;
        mTabBar->setCurrentIndex(mSubFrameIndex);
        mTabBar->blockSignals(blocked);
        mTabBar->setVisible(true);
    } else if (!name.empty()) {
        const bool blocked = mTabBar->blockSignals(true);
        // A named frame without sub-frames gets a single tab that carries its name.
        if (mTabBar->count() == 1) {
            mTabBar->setTabText(0, QString::fromStdString(name));
        } else {
            removeAllFrameTabs();
            mTabBar->addTab(QString::fromStdString(name));
        }
        if (mSubFrameIndex >= 0 && mSubFrameIndex < mTabBar->count())
            mTabBar->setCurrentIndex(mSubFrameIndex);
        mTabBar->blockSignals(blocked);
        mTabBar->setVisible(true);
    } else {
        mTabBar->hide();
        // Neither sub-frames nor a name: the choice is forgotten, and showFrame starts at 0 again
        // when sub-frames appear.
        mSubFrameIndex = -1;
    }
    f->decRefCount();
}

void DevCtrlMpx::onCurrentTabChanged(int index)
{
    if (!mPixCfgTabsShown) {
        mSubFrameIndex = index;
        updateCurrentFrame();
        return;
    }
    if (index == 0) {
        // Set before updateCurrentFrame, which does nothing for another type.
        mPixCfgType = PixCfgFrame;
        if (mPixCfgFrame)
            mPixCfgFrame->decRefCount();
        mPixCfgFrame = nullptr;
        updateCurrentFrame();
    } else if (index >= 1 && index <= 4) {
        // Relies on the tab order of the derived controllers matching the values of PixCfgType
        // from 1 to 4.
        mPixCfgType = static_cast<PixCfgType>(index);
        showPixCfgFrame(static_cast<PixCfgType>(index));
    } else {
        showPixCfgFrame(mPixCfgType.load());
    }
}

// Returns what the user is looking at, with one reference that the caller must release: first the
// configuration matrix, then the filtered or scaled frame, then the chosen sub-frame, and last the
// whole frame.
zv::IMpxFrame* DevCtrlMpx::currentSubFrameOrFrame(bool sameSize)
{
    if (mPixCfgFrame) {
        mPixCfgFrame->incRefCount();
        return mPixCfgFrame;
    }
    zv::IMpxFrame* f = currentFrame();
    if (!f)
        return nullptr;
    if (mDisplayedFrame) {
        f->decRefCount();
        mDisplayedFrame->incRefCount();
        return mDisplayedFrame;
    }
    if (mSubFrameIndex < 0 || static_cast<uint32_t>(mSubFrameIndex) >= f->subFrameCount())
        return f;
    zv::PtrList<zv::IMpxFrame*> subs;
    f->subFrameList(&subs);
    zv::IMpxFrame* s = subs.get(static_cast<uint32_t>(mSubFrameIndex));
    // With sameSize set, a sub-frame of other dimensions is passed over in favour of the whole
    // frame.
    if (!s || (sameSize && (s->width() != f->width() || s->height() != f->height())))
        return f;
    // The sub-frame is counted before its parent is released, since the parent may be all that
    // keeps it alive.
    s->incRefCount();
    f->decRefCount();
    return s;
}

void DevCtrlMpx::onFrameZoomRectChanged(QRect zoomRect)
{
    zv::IMpxFrame* f = currentSubFrameOrFrame(false);
    if (!f) {
#ifdef DEVHELM_IMAGE_PROPS
        if (mImageProps)
            mImageProps->onFrameChanged(nullptr, mRegionPtr);
#endif
        return;
    }
    // Saved before the region is overwritten, for the comparison that decides about the redraw.
    const bool hadRegion = mRegionPtr != nullptr;
    const zv::Region before = mRegion;
    // The newest selection wins over the zoomed area.
    const QRect r = mSelectionRects.isEmpty() ? zoomRect : mSelectionRects.last();
    if (r.right() >= r.left() && r.bottom() >= r.top()) {
        mRegion = regionOf(r);
        // The full frame is expressed as a null region: 0, 0, 256, 256 on a frame of 256 by 256
        // leaves mRegionPtr null.
        const bool whole = mRegion.x == 0 && mRegion.y == 0 && uint32_t(mRegion.w) == f->width() &&
                           uint32_t(mRegion.h) == f->height();
        mRegionPtr = whole ? nullptr : &mRegion;
    }
    // Neither a usable zoom rectangle nor a selection is left, so the earlier region no longer
    // applies.
    if (!(zoomRect.right() >= zoomRect.left() && zoomRect.bottom() >= zoomRect.top()) && mSelectionRects.isEmpty())
        mRegionPtr = nullptr;
#ifdef DEVHELM_IMAGE_PROPS
    if (mImageProps) {
        mImageProps->onFrameChanged(f, mRegionPtr);
#ifdef DEVHELM_HISTOGRAM
        // Comes after the properties panel has been told of the frame, because its min and max are
        // used here.
        if (mHistogram)
            mHistogram->updateHistogram(f, mRegionPtr, mImageProps->min(), mImageProps->max());
#endif
    }
#endif
#ifdef DEVHELM_IMAGE_INFO
    if (mImageInfo)
        mImageInfo->updateStatistics(f, mRegionPtr);
#endif
    // Every new matrix reports its view again: the picture is only rendered anew when the
    // region really changed (the widget has just drawn the new matrix itself).
    const bool changed = hadRegion != (mRegionPtr != nullptr) ||
                         (mRegionPtr && (before.x != mRegion.x || before.y != mRegion.y || before.w != mRegion.w ||
                                         before.h != mRegion.h));
    if (mFrame && changed)
        mFrame->image->redraw();
    f->decRefCount();
}

void DevCtrlMpx::onSelectionRectsChanged(QList<QRect> rects)
{
    mSelectionRects = rects;
    // The rectangle is deliberately empty, its right edge -1 lying left of 0. The last selection
    // is used if there is one; otherwise the region is cleared.
    onFrameZoomRectChanged(QRect(QPoint(0, 0), QPoint(-1, -1)));
}

void DevCtrlMpx::onRangeChanged(double minRange, double maxRange)
{
#if defined(DEVHELM_IMAGE_PROPS) && defined(DEVHELM_HISTOGRAM)
    if (!mImageProps || !mHistogram)
        return;
    zv::IMpxFrame* f = currentSubFrameOrFrame(false);
    mHistogram->updateHistogram(f, mRegionPtr, minRange, maxRange);
    if (f)
        f->decRefCount();
#else
    (void)minRange;
    (void)maxRange;
#endif
}

void DevCtrlMpx::onMpxFrameMouseLeave()
{
#ifdef DEVHELM_IMAGE_INFO
    if (mImageInfo)
        mImageInfo->onMpxFrameMouseLeave();
#endif
}

QString DevCtrlMpx::onFrameTooltipWrapper(unsigned x, unsigned y, intptr_t user, double value)
{
    // The widget side needs a plain function, so the controller travels as the user value; the
    // call is virtual and reaches the derived tooltips.
    return reinterpret_cast<DevCtrlMpx*>(user)->onFrameTooltip(x, y, value);
}

QString DevCtrlMpx::onFrameTooltip(unsigned x, unsigned y, double value)
{
    // Sent before the kind of tab is looked at, so listeners follow the cursor even where the
    // tooltip stays empty.
    emit sigFrameMouseMove(int(x), int(y), value);
#ifdef DEVHELM_IMAGE_INFO
    if (mImageInfo)
        mImageInfo->updateCoordinates(int(x), int(y), value);
#endif
    const PixCfgType type = mPixCfgType.load();
    if (type == PixCfgTest)
        return QString("[%1,%2]=%3").arg(x).arg(y).arg(value == 1 ? "On" : "Off");
    if (type == PixCfgMask)
        return QString("[%1,%2]=%3").arg(x).arg(y).arg(value == 1 ? "Unmasked" : "Masked");
    int found = -1;
    // Searched from the newest to the oldest, so the later of two overlapping selections is the
    // one described.
    for (int i = int(mSelectionRects.size()) - 1; i >= 0; --i) {
        const QRect& r = mSelectionRects[i];
        if (int(x) >= r.left() && int(x) <= r.right() && int(y) >= r.top() && int(y) <= r.bottom()) {
            found = i;
            break;
        }
    }
    if (found < 0)
        return QString();
    zv::IMpxFrame* g = currentSubFrameOrFrame(false);
    if (!g)
        return QString();
    zv::Region ri = regionOf(mSelectionRects[found]);
    zv::Region r0 = regionOf(mSelectionRects[0]);
    const double meanI = g->mean(&ri), sdI = g->stdDev(&ri);
    const double mean0 = g->mean(&r0), sd0 = g->stdDev(&r0);
    // The first selection is the reference. Inside it the ratio is mean over deviation: 100 and 5
    // give 20. In another one it is the difference of the means over the combined deviation: means
    // 100 and 40 with deviations 3 and 4 give 60 / 5 = 12.
    const double ratio = found == 0 ? std::fabs(mean0) / sd0 : std::fabs(mean0 - meanI) / std::sqrt(sdI * sdI + sd0 * sd0);
    // Successive arg calls fill the lowest marker left, so their order must follow the numbers in
    // the text.
    QString text = QString("[%1,%2]=%3\nMin, Max: %4, %5\nCount, Total: %6, %7\nMean: %8 ± %9\n%10: %11")
                       .arg(x)
                       .arg(y)
                       .arg(number(value))
                       .arg(number(g->min(&ri)))
                       .arg(number(g->max(&ri)))
                       .arg(number(g->nonZeroCount(&ri)))
                       .arg(number(g->sum(&ri)))
                       .arg(number(meanI))
                       .arg(number(sdI))
                       .arg(found == 0 ? "SNR" : "CNR")
                       .arg(number(ratio));
    g->decRefCount();
    return text;
}

} // namespace PluginDevhelm
