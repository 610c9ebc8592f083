// The beam-hardening filter's own interface, for scripts and other plug-ins: reached through
// the filter's privateInterface() (zv::IDataFilter) of a device's "Beam-hardening" filter.
// Callers bind to the slots in this order, so none may be moved or inserted.
#pragma once

#include "zv/IObject.h"

namespace zv {
class IMpxFrame;
}

class IBHFilter : public zv::IObject {
public:
    static constexpr uint32_t OBJECT_ID = 1442418600u;

    // A mask from frame 0 of a frame file, of the given thickness, measured for acqTime
    // seconds (AUTO, -1: the frame's own time). 0 or -1005.
    virtual int addMaskFromFile(const char* path, double thickness, double acqTime) = 0;
    // A mask from the sum of the frames the device measured last. 0, -1 or -1005.
    virtual int addMaskFromAcqData(double thickness) = 0;
    virtual int removeMask(unsigned index) = 0;
    virtual int removeAllMasks() = 0;
    // The bad-pixel map from a frame file or a text matrix of unsigned numbers. 0 or a code.
    virtual int loadBadPixelsFromFile(const char* path) = 0;
    // The bad-pixel map as a text matrix. 0, -1 (cannot open) or -3 (write error).
    virtual int saveBadPixelsToFile(const char* path) = 0;
    // Marks the pixels whose masks do not fall from each mask to the next. 0 or -1005.
    virtual int generateBadPixels() = 0;
    // Replaces the bad pixels of a frame of doubles by the mean of their neighbours.
    virtual int interpolateBadPixels(zv::IMpxFrame* frame) = 0;
    virtual void setInterpolateBadPixelsEnabled(bool on) = 0;
    virtual bool isInterpolateBadPixelsEnabled() = 0;
    virtual void setUseZeroPixelsAsBad(bool on) = 0;
    virtual bool isUseZeroPixelsAsBadEnabled() = 0;

protected:
    ~IBHFilter() = default;
};
