// The flat-field filter's own interface, for scripts and other plug-ins: reached through the
// filter's privateInterface() (zv::IDataFilter) of a device's "Flat-Field" filter. Callers
// bind to the slots in this order, so none may be moved or inserted.
#pragma once

#include "zv/IObject.h"

class IFFFilter : public zv::IObject {
public:
    static constexpr uint32_t OBJECT_ID = 1442418610u;

    // Coefficients of a channel from a frame file, a ".ffc" file of raw doubles or an ASCII
    // matrix; flag is not used (the file's name and content decide how it is read). 0, a
    // reader's code or -1 when nothing could be loaded.
    virtual int loadCoefficientsFromFile(const char* file, bool flag, int channel) = 0;
    // Writes a channel's coefficients as an ASCII matrix or as raw doubles. 0, -1027 when the
    // channel has none, or the writer's code.
    virtual int saveCoefficientsToFile(const char* file, bool ascii, int channel) = 0;
    // Coefficients from the device's last measured frame, or from all measured frames. 0,
    // -1 when there is none, -1005 when a frame has not the device's size.
    virtual int loadCoefficientsFromAcquisition(bool allFrames, int channel) = 0;
    virtual bool interpolateBadAndMaskedPixels() const = 0;
    virtual bool useDeviceMaskForBadPixels() const = 0;
    virtual bool useZeroPixelsForBadPixels() const = 0;
    virtual bool useFFCoeffsForBadPixels() const = 0;
    virtual void setInterpolateBadMaskedPixels(bool on) = 0;
    virtual void setUseDeviceMaskForBadPixels(bool on) = 0;
    // The zero-pixel and the coefficient rule exclude each other: each setter clears the
    // other rule.
    virtual void setUseZeroPixelsForBadPixels(bool on) = 0;
    virtual void setUseFFCoeffsForBadPixels(bool on) = 0;
    // Bad pixels from a file: ".ffm" holds one byte per pixel, any other name an ASCII
    // matrix; non-zero marks a bad pixel. flag is not used. 0 or the reader's code (nothing
    // changes then).
    virtual int loadBadPixelMaskFromFile(const char* file, bool flag) = 0;

protected:
    ~IFFFilter() = default;
};
