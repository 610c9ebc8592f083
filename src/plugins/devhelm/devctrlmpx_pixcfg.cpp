// The pixel-configuration side of the pixel-device controller: a matrix of the device's
// configuration shown as a frame, and edits from the picture (clicks, rectangles, and masking
// or threshold shifts of the pixels counting over or under a limit in the current frame).
#include "databuff.h"
#include "devctrlmpx.h"
#include "zv/IDataMgr.h"
#include "zv/IMpxPixCfg.h"
#include "zv/IZarvo.h"

namespace PluginDevhelm {

// Copies the frame's pixels into doubles so that one limit comparison serves all four pixel types.
// The result is empty when the type is none of the four or the frame hands out a null data
// pointer, so a loop over it then does nothing.
std::vector<double> frameValues(zv::IMpxFrame* f)
{
    std::vector<double> out;
    const uint64_t n = f->size();
    // The generic lambda takes the typed pointer of whichever case runs. The null test comes first
    // because assign would otherwise read n elements from address zero.
    auto take = [&](const auto* v) {
        if (v)
            out.assign(v, v + n);
    };
    switch (f->frameType()) {
    case ZV_FRAMETYPE_I16: take(f->dataI16()); break;
    case ZV_FRAMETYPE_U32: take(f->dataU32()); break;
    case ZV_FRAMETYPE_U64: take(f->dataU64()); break;
    case ZV_FRAMETYPE_DOUBLE: take(f->dataDouble()); break;
    default: break;
    }
    return out;
}

void DevCtrlMpx::onShowPixCfgFrame() { showPixCfgFrame(mPixCfgType.load()); }

// Redraws whichever picture is up: the matrix when a configuration tab is selected, the ordinary
// frame otherwise. sigPixCfgChanged goes out last in both cases.
void DevCtrlMpx::onPixCfgChanged()
{
    if (mPixCfgType.load() != PixCfgFrame)
        emit sigShowPixCfgFrame();
    else
        emit sigShowFrame();
    emit sigPixCfgChanged();
}

// A null configuration, or a type with no matrix call here, leaves the buffer empty, and
// showByteMatrix then draws a frame of zeros.
void DevCtrlMpx::showPixCfgFrame(PixCfgType type)
{
    if (!mDev || type == PixCfgFrame)
        return;
    zv::IMpxPixCfg* cfg = mDev->pixCfg();
    zv::DataBuff<uint8_t> bytes;
    if (cfg) {
        if (type == PixCfgMask)
            cfg->maskMatrix(&bytes, false);
        else if (type == PixCfgTest)
            cfg->testBitMatrix(&bytes, false);
        else if (type == PixCfgThl)
            cfg->thlMatrix(&bytes, false);
    }
    showByteMatrix(bytes.data(), bytes.size());
}

void DevCtrlMpx::showByteMatrix(const uint8_t* bytes, uint64_t count)
{
    if (!mDev)
        return;
    const uint32_t w = mDev->width(), h = mDev->height();
    // One operand is widened before multiplying so that the product is not cut to 32 bits.
    const uint64_t n = uint64_t(w) * h;
    // Matrices the base does not copy (and short answers) show as zeros, never as stale memory.
    std::vector<int16_t> values(n, 0);
    for (uint64_t i = 0; i < n && i < count && bytes; ++i)
        values[i] = static_cast<int16_t>(bytes[i]);
    // The new frame is made before the old one is released, so when creation fails the previous
    // matrix stays in mPixCfgFrame.
    zv::IMpxFrame* f = mZarvo && mZarvo->dataMgr() ? mZarvo->dataMgr()->createFrame(w, h, ZV_FRAMETYPE_I16) : nullptr;
    if (!f)
        return;
    f->setData(values.data(), n * sizeof(int16_t));
    // mPixCfgFrame holds one reference to the shown matrix; it is given back here before the
    // pointer is replaced, otherwise each redraw would leak a frame.
    if (mPixCfgFrame)
        mPixCfgFrame->decRefCount();
    mPixCfgFrame = f;
    showFrame(mPixCfgFrame);
}

// Returns -1 without a device or for a point outside the matrix, and 0 otherwise, also when the
// device has no pixel configuration. The selected tab decides what a click edits, and area decides
// whether it covers a pixel, a row or a column.
int DevCtrlMpx::togglePixCfg(unsigned x, unsigned y, PixelArea area, QList<QRect>)
{
    if (!mDev)
        return -1;
    const uint32_t w = mDev->width(), h = mDev->height();
    if (x >= w || y >= h)
        return -1; // a click outside the device's matrix changes nothing
    zv::IMpxPixCfg* cfg = mDev->pixCfg();
    if (!cfg)
        return 0;
    // Pixels are numbered row by row: with a width of 256, x = 3 and y = 2 give 3 + 2 * 256 = 515.
    const uint32_t i = x + y * w;
    switch (mPixCfgType.load()) {
    // A click on the ordinary frame edits the mask, just as on the mask tab.
    case PixCfgFrame:
    case PixCfgMask:
        if (area == AreaColumn)
            cfg->maskColumn(x, !cfg->isMaskedColumn(x));
        else if (area == AreaRow)
            cfg->maskRow(y, !cfg->isMaskedRow(y));
        else if (area == AreaPixel)
            cfg->mask(i, !cfg->isMasked(i));
        break;
    case PixCfgTest:
        if (area == AreaColumn)
            cfg->setTestBitColumn(x, !cfg->isTestBitOnColumn(x));
        else if (area == AreaRow)
            cfg->setTestBitRow(y, !cfg->isTestBitOnRow(y));
        else if (area == AreaPixel)
            cfg->setTestBit(i, !cfg->isTestBitOn(i));
        break;
    // Thresholds step up by one instead of toggling. A single pixel already at maxThl() keeps its
    // value.
    case PixCfgThl:
        if (area == AreaColumn)
            cfg->incThlColumn(x, 1, true);
        else if (area == AreaRow)
            cfg->incThlRow(y, 1, true);
        else if (area == AreaPixel && cfg->thl(i) < cfg->maxThl())
            cfg->setThl(i, static_cast<uint8_t>(cfg->thl(i) + 1));
        break;
    default: break;
    }
    return 0;
}

// Adds up what the configuration returns for each rectangle. An empty list gives 0, a missing
// device or configuration -1.
int DevCtrlMpx::maskRect(QList<QRect> rects, bool mask)
{
    zv::IMpxPixCfg* cfg = mDev ? mDev->pixCfg() : nullptr;
    if (!cfg)
        return -1;
    int sum = 0;
    // QRect's right() and bottom() are the last column and row inside the rectangle, hence the +
    // 1: left 10 and right 14 make a width of 5.
    for (const QRect& r : rects)
        sum += cfg->maskRect(uint32_t(r.left()), uint32_t(r.top()), uint32_t(r.right() - r.left() + 1),
                             uint32_t(r.bottom() - r.top() + 1), mask);
    return sum;
}

int DevCtrlMpx::maskOver(double limit) { return editByLimit(limit, true, false); }
int DevCtrlMpx::maskUnder(double limit) { return editByLimit(limit, false, false); }
int DevCtrlMpx::shiftThlOver(double limit, int) { return editByLimit(limit, true, true); }
int DevCtrlMpx::shiftThlUnder(double limit, int) { return editByLimit(limit, false, true); }

// Edits a copy of the configuration and hands it to the device in one call after the last pixel.
// The comparisons are strict, so a pixel equal to the limit is left alone. The frame reference
// taken here must be given back on every path out, including the failures.
int DevCtrlMpx::editByLimit(double limit, bool over, bool shiftThl, AdjBits bits)
{
    if (!mDev)
        return -1;
    zv::IMpxFrame* f = currentSubFrameOrFrame(true);
    if (!f)
        return -1;
    // Pixel i of the frame is pixel i of the configuration only for a frame of the device's size.
    if (f->width() != mDev->width() || f->height() != mDev->height()) {
        f->decRefCount();
        return -1;
    }
    zv::IMpxPixCfg* copy = mDev->createCopyOfPixCfg();
    if (!copy) {
        f->decRefCount();
        return -1;
    }
    if (shiftThl) {
        switch (f->frameType()) {
        // The template argument has to match the frame's element type, because shiftThlAdj
        // reinterprets the raw buffer with it.
        case ZV_FRAMETYPE_I16: shiftThlAdj<short>(f, copy, limit, over, bits); break;
        case ZV_FRAMETYPE_U32: shiftThlAdj<unsigned int>(f, copy, limit, over, bits); break;
        case ZV_FRAMETYPE_DOUBLE: shiftThlAdj<double>(f, copy, limit, over, bits); break;
        case ZV_FRAMETYPE_U64: shiftThlAdj<unsigned long long>(f, copy, limit, over, bits); break;
        default: break;
        }
    } else {
        const std::vector<double> v = frameValues(f);
        for (size_t i = 0; i < v.size(); ++i)
            if (over ? v[i] > limit : v[i] < limit)
                copy->mask(uint32_t(i), true);
    }
    // The copy is destroyed only after the device has been given it.
    mDev->setPixCfg(copy);
    copy->destroy();
    f->decRefCount();
    return 0;
}

// Moves the adjustment value of each matching pixel by one step: down for pixels over the limit,
// up for pixels under it. A pixel with no step left in that direction is masked instead. With Thh
// bits the configuration must be an IMpx3PixCfg; if it is not, nothing changes.
template <typename T>
void DevCtrlMpx::shiftThlAdj(zv::IMpxFrame* f, zv::IMpxPixCfg* cfg, double limit, bool over, AdjBits bits)
{
    zv::IMpxPixCfg* own = mDev->pixCfg();
    auto* thhCfg = dynamic_cast<zv::IMpx3PixCfg*>(cfg);
    if (bits == AdjBits::Thh && !thhCfg)
        return;
    auto* thhOwn = dynamic_cast<zv::IMpx3PixCfg*>(own);
    // The upper bound comes from the device's own configuration, with the edited copy as fallback.
    int m = own ? own->maxThl() : cfg->maxThl();
    if (bits == AdjBits::Thh)
        m = thhOwn ? thhOwn->maxThh() : thhCfg->maxThh();
    auto adj = [&](uint32_t pixel) { return bits == AdjBits::Thh ? int(thhCfg->thh(pixel)) : int(cfg->thl(pixel)); };
    auto setAdj = [&](uint32_t pixel, int value) {
        if (bits == AdjBits::Thh)
            thhCfg->setThh(pixel, uint8_t(value));
        else
            cfg->setThl(pixel, uint8_t(value));
    };
    const uint64_t n = f->size();
    const T* data = reinterpret_cast<const T*>(f->rawData());
    if (!data)
        return;
    for (uint64_t i = 0; i < n; ++i) {
        const double v = static_cast<double>(data[i]);
        const uint32_t pixel = uint32_t(i);
        if (over && v > limit) {
            const int t = adj(pixel);
            // With m = 15, a value of 7 becomes 6, while 0 cannot go lower and 17 would still be
            // above the range at 16, so both of those are masked.
            if (t == 0 || t - 1 > m)
                cfg->mask(pixel, true);
            else
                setAdj(pixel, t - 1);
        } else if (!over && v < limit) {
            const int t = adj(pixel);
            // With m = 15, a value of 14 becomes 15, and a pixel already at 15 is masked.
            if (t < m)
                setAdj(pixel, t + 1);
            else
                cfg->mask(pixel, true);
        }
    }
}

} // namespace PluginDevhelm
