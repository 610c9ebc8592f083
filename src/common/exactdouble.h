// The text of one double that reads back as the same value.
#pragma once

#include <cstddef>

// One double in the precise text form of getStringFromData ("%f", "%.8g" below 0.00001) when
// that text reads back as the same value, else in the 17 significant digits that always do:
// frame-file descriptors keep metadata such as row times exactly, while every value the short
// form holds exactly keeps its old text. Writes at most size bytes (zero-terminated, no
// separator) and returns the length of the text.
size_t formatDoubleExact(char* out, size_t size, double value);
