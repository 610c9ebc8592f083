// The core started once in the test program with the GUI services object and the Timepix3
// data plug-in listed in its temporary "zarvo.ini" (offscreen), and helpers for raw files.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "pluginhost.h"
#include "zv/IZarvo.h"

namespace t3test {

zv::IZarvo* core();
// A fresh folder for one test, removed by the next call or at the end of the program.
std::string freshDir();

using Bytes = std::vector<uint8_t>;
Bytes header(uint8_t layout, uint8_t colShift = 0, const char* tag = "KAVL");
// A 6-byte pixel packet of these raw codes (the ToA and ToT codes as the chip sends them).
Bytes pixelPacket(uint32_t column, uint32_t row, uint32_t toaCode, uint32_t totCode, uint32_t ftoa);
// The codes of decoded values: Gray code of a ToA, shift-register state after tot steps.
uint32_t toaCode(uint32_t toa);
uint32_t totCode(uint32_t tot);
// A layout-2 time packet with the word w.
Bytes timePacket(uint16_t w);
// A layout-1 pixel packet: the 6-byte packet and the 16-bit coarse time.
Bytes widePacket(const Bytes& pixel, uint16_t coarse);
Bytes cat(std::initializer_list<Bytes> parts);

void writeFile(const std::string& path, const Bytes& bytes);
std::string readFile(const std::string& path);

using corehost::waitUntil;

} // namespace t3test
