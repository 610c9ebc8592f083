// Copies of measured frames into the flat buffers of C callers, one function per chip
// family. The frame is only read; the caller holds its reference (and, when other threads
// share it, its lock) for the time of the copy. Every destination must hold at least the
// frame's pixel count (IMpxFrame::size) of elements; the family functions check their
// sub-frames against that count, so a sub-frame of another size never writes past it.
#pragma once

#include <cstdint>
#include <string>

namespace zv {
class IMpxFrame;
}

namespace zv::capi {

// Every pixel of frame as unsigned 32-bit: signed 16-bit sign-extended, unsigned 32-bit as
// they are, unsigned 64-bit cut to their low 32 bits, doubles truncated toward zero to a
// 64-bit integer and cut to its low 32 bits (NaN gives 0, values beyond the 64-bit range
// saturate first). A frame of another type copies nothing.
void copyFrameToU32(IMpxFrame* frame, uint32_t* destination);

// The family copies answer 0, or -1000 with the reason in *error: a sub-frame count or type
// the family does not produce, or a sub-frame whose pixel count differs from the frame's.

// Timepix3: one or two sub-frames; the first ("ToA" of doubles, or ToT/iToT of unsigned
// 32-bit values) into toaITot as doubles, the second (signed 16-bit) into totEvent. The first
// buffer may already be written when the second sub-frame is refused; with a single
// sub-frame totEvent is not touched.
int copyTpx3Frame(IMpxFrame* frame, double* toaITot, uint16_t* totEvent, std::string* error);

// Medipix3: with exactly two sub-frames the two counters into data1 and data2, otherwise the
// frame itself into data1 (data2 not touched).
int copyMpx3Frame(IMpxFrame* frame, uint32_t* data1, uint32_t* data2, std::string* error);

// Timepix2: two sub-frames into data1 and data2, fewer: the frame into data1; three or more
// are refused.
int copyTpx2Frame(IMpxFrame* frame, uint32_t* data1, uint32_t* data2, std::string* error);

// Calibrated Timepix2: two sub-frames, the first of doubles into data1, the second into
// data2; fewer: the frame's doubles into data1 when the whole frame is energy
// (energyFrame: the continuous 14-bit ToT and iToT modes), else the frame into data2.
int copyCalibratedTpx2Frame(IMpxFrame* frame, double* data1, uint32_t* data2, bool energyFrame,
                            std::string* error);

} // namespace zv::capi
