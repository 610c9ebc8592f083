// The core started once in the test program with the GUI services object of the program
// (offscreen) and no plug-ins: the tests make the plug-in's objects from its static library.
// Helpers for frames and folders.
#pragma once

#include <cstdint>
#include <string>

#include "zv/IZarvo.h"

namespace zv {
class IMpxFrame;
}

namespace qtest {

zv::IZarvo* core();
// The core's configuration folder.
std::string configsDir();
// A fresh folder for one test.
std::string freshDir();

// A 512 x 512 frame of type whose pixel at row r, column c holds pattern(r, c).
zv::IMpxFrame* patternFrame(uint8_t type, uint32_t side = 512);
double pattern(uint32_t r, uint32_t c);
// The pixel at row r, column c of a frame, as double.
double pixel(zv::IMpxFrame* frame, uint32_t r, uint32_t c);

} // namespace qtest
