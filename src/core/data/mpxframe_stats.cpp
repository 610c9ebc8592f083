// Pixel arithmetic and statistics. Until they are built every operation reports -1026, so
// that a caller never mistakes a missing computation for a result.
#include "data/mpxframe.h"
#include "zverrors.h"

namespace zv {

int MpxFrame::notAvailable(const char* operation)
{
    return logError(ZV_ERR_NOT_SUPPORTED, "Frame operation %s is not available.", operation);
}

void MpxFrame::fillWithZeros()
{
    notAvailable("fillWithZeros");
}

void MpxFrame::fillWithValue(double value)
{
    notAvailable("fillWithValue");
}

IMpxFrame* MpxFrame::duplicateFrame()
{
    notAvailable("duplicateFrame");
    return nullptr;
}

int MpxFrame::addToFrame(const IMpxFrame* other)
{
    return notAvailable("addToFrame");
}

int MpxFrame::substractFromFrame(const IMpxFrame* other)
{
    return notAvailable("substractFromFrame");
}

int MpxFrame::copyFromFrame(const IMpxFrame* other)
{
    return notAvailable("copyFromFrame");
}

int MpxFrame::copyDataFromFrame(const IMpxFrame* other)
{
    return notAvailable("copyDataFromFrame");
}

int MpxFrame::multiplyWithValue(double value)
{
    return notAvailable("multiplyWithValue");
}

int MpxFrame::multiplyWithFrame(const IMpxFrame* other)
{
    return notAvailable("multiplyWithFrame");
}

int MpxFrame::divideWithFrame(const IMpxFrame* other)
{
    return notAvailable("divideWithFrame");
}

double MpxFrame::max(const Region* region)
{
    notAvailable("max");
    return 0;
}

double MpxFrame::min(const Region* region)
{
    notAvailable("min");
    return 0;
}

double MpxFrame::minNonZero(const Region* region)
{
    notAvailable("minNonZero");
    return 0;
}

double MpxFrame::mean(const Region* region)
{
    notAvailable("mean");
    return 0;
}

double MpxFrame::sum(const Region* region)
{
    notAvailable("sum");
    return 0;
}

double MpxFrame::stdDev(const Region* region)
{
    notAvailable("stdDev");
    return 0;
}

double MpxFrame::median(const Region* region)
{
    notAvailable("median");
    return 0;
}

uint32_t MpxFrame::nonZeroCount(const Region* region)
{
    notAvailable("nonZeroCount");
    return 0;
}

uint32_t MpxFrame::nonMaskedCount(const Region* region)
{
    return static_cast<uint32_t>(notAvailable("nonMaskedCount"));
}

uint32_t MpxFrame::aboveValueCount(double value, const Region* region)
{
    notAvailable("aboveValueCount");
    return 0;
}

void MpxFrame::histogram(double minimum, double maximum, int32_t bins, double* counts, const Region* region)
{
    notAvailable("histogram");
}

double MpxFrame::fractile(double fraction, uint32_t bins, const Region* region)
{
    notAvailable("fractile");
    return 0;
}

} // namespace zv
