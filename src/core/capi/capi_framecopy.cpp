#include "capi/capi_framecopy.h"

#include <cstring>
#include <vector>

#include "capi/capi_internal.h"
#include "zv/IMpxFrame.h"
#include "zv/containers.h"

namespace zv::capi {

namespace {

// Truncation toward zero into 64 bits, then the low 32 bits. The cast alone is undefined for
// NaN and for values outside the 64-bit range, which a calibrated frame can hold.
uint32_t doubleToU32(double value)
{
    return static_cast<uint32_t>(static_cast<uint64_t>(saturateCast<int64_t>(value)));
}

std::vector<IMpxFrame*> subFramesOf(IMpxFrame* frame)
{
    PtrList<IMpxFrame*> list;
    frame->subFrameList(&list);
    return list.vect();
}

// A sub-frame is copied into buffers sized by the parent frame's pixel count.
bool fitsFrame(IMpxFrame* sub, IMpxFrame* frame, std::string* error)
{
    if (sub && sub->size() == frame->size())
        return true;
    *error = "Unexpected sub frame size (" + std::to_string(sub ? sub->size() : 0) + " pixels, frame has " +
             std::to_string(frame->size()) + ")";
    return false;
}

int wrongType(std::string* error)
{
    *error = "Unexpected sub frames type";
    return -1000;
}

int wrongCount(uint32_t count, const char* family, std::string* error)
{
    *error = "Unexpected number of subframes (" + std::to_string(count) + ") for " + family;
    return -1000;
}

} // namespace

void copyFrameToU32(IMpxFrame* frame, uint32_t* destination)
{
    const uint64_t count = frame->size();
    if (count == 0)
        return;
    switch (frame->frameType()) {
    case ZV_FRAMETYPE_I16: {
        const int16_t* src = frame->dataI16();
        for (uint64_t i = 0; i < count; ++i)
            destination[i] = static_cast<uint32_t>(static_cast<int32_t>(src[i]));
        break;
    }
    case ZV_FRAMETYPE_U32:
        std::memcpy(destination, frame->dataU32(), count * sizeof(uint32_t));
        break;
    case ZV_FRAMETYPE_U64: {
        const uint64_t* src = frame->dataU64();
        for (uint64_t i = 0; i < count; ++i)
            destination[i] = static_cast<uint32_t>(src[i]);
        break;
    }
    case ZV_FRAMETYPE_DOUBLE: {
        const double* src = frame->dataDouble();
        for (uint64_t i = 0; i < count; ++i)
            destination[i] = doubleToU32(src[i]);
        break;
    }
    default:
        break;
    }
}

int copyTpx3Frame(IMpxFrame* frame, double* toaITot, uint16_t* totEvent, std::string* error)
{
    const std::vector<IMpxFrame*> subs = subFramesOf(frame);
    if (subs.empty() || subs.size() > 2)
        return wrongCount(static_cast<uint32_t>(subs.size()), "Timepix3", error);
    for (IMpxFrame* sub : subs)
        if (!fitsFrame(sub, frame, error))
            return -1000;

    IMpxFrame* first = subs[0];
    const uint64_t count = first->size();
    if (first->frameName() == "ToA") {
        if (first->frameType() != ZV_FRAMETYPE_DOUBLE)
            return wrongType(error);
        if (count)
            std::memcpy(toaITot, first->dataDouble(), count * sizeof(double));
    } else {
        if (first->frameType() != ZV_FRAMETYPE_U32)
            return wrongType(error);
        const uint32_t* src = first->dataU32();
        for (uint64_t i = 0; i < count; ++i)
            toaITot[i] = src[i];
    }
    if (subs.size() == 2) {
        IMpxFrame* second = subs[1];
        if (second->frameType() != ZV_FRAMETYPE_I16)
            return wrongType(error);
        if (second->size())
            std::memcpy(totEvent, second->dataI16(), second->size() * sizeof(uint16_t));
    }
    return 0;
}

namespace {

// Two sub-frames of the frame's size into the two outputs; refused (-1000) before anything is
// written when one has another size.
int copyTwoSubFrames(IMpxFrame* frame, const std::vector<IMpxFrame*>& subs, uint32_t* data1, uint32_t* data2,
                     std::string* error)
{
    if (!fitsFrame(subs[0], frame, error) || !fitsFrame(subs[1], frame, error))
        return -1000;
    copyFrameToU32(subs[0], data1);
    copyFrameToU32(subs[1], data2);
    return 0;
}

} // namespace

int copyMpx3Frame(IMpxFrame* frame, uint32_t* data1, uint32_t* data2, std::string* error)
{
    const std::vector<IMpxFrame*> subs = subFramesOf(frame);
    if (subs.size() == 2)
        return copyTwoSubFrames(frame, subs, data1, data2, error);
    copyFrameToU32(frame, data1);
    return 0;
}

int copyTpx2Frame(IMpxFrame* frame, uint32_t* data1, uint32_t* data2, std::string* error)
{
    const std::vector<IMpxFrame*> subs = subFramesOf(frame);
    if (subs.size() > 2)
        return wrongCount(static_cast<uint32_t>(subs.size()), "Timepix2", error);
    if (subs.size() == 2)
        return copyTwoSubFrames(frame, subs, data1, data2, error);
    copyFrameToU32(frame, data1);
    return 0;
}

int copyCalibratedTpx2Frame(IMpxFrame* frame, double* data1, uint32_t* data2, bool energyFrame,
                            std::string* error)
{
    const std::vector<IMpxFrame*> subs = subFramesOf(frame);
    if (subs.size() > 2)
        return wrongCount(static_cast<uint32_t>(subs.size()), "Timepix2", error);
    if (subs.size() == 2) {
        if (!fitsFrame(subs[0], frame, error) || !fitsFrame(subs[1], frame, error))
            return -1000;
        if (subs[0]->frameType() != ZV_FRAMETYPE_DOUBLE)
            return wrongType(error);
        if (subs[0]->size())
            std::memcpy(data1, subs[0]->dataDouble(), subs[0]->size() * sizeof(double));
        copyFrameToU32(subs[1], data2);
        return 0;
    }
    if (!energyFrame) {
        copyFrameToU32(frame, data2);
        return 0;
    }
    // Energy modes calibrate the whole frame; a frame of another type holds no energies.
    if (frame->frameType() != ZV_FRAMETYPE_DOUBLE)
        return wrongType(error);
    if (frame->size())
        std::memcpy(data1, frame->dataDouble(), frame->size() * sizeof(double));
    return 0;
}

} // namespace zv::capi
