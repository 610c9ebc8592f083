// Text helpers shared by the frame-file readers.
#pragma once

#include <cstdarg>
#include <string>

// printf formatting into a text of the exact length, however long.
std::string formatText(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string formatTextV(const char* format, va_list args);

// The number at the start of text as by stream extraction (leading white space skipped,
// anything after the number ignored), or def when there is none.
int toNumDef(const std::string& text, int def);
double toNumDef(const std::string& text, double def);

// Removes every character of chars from the end, then from the start of text.
std::string trim(std::string text, const char* chars);
