// Texts spelled as pairs of hexadecimal digits, as instruments send names and versions.
#pragma once

#include <string>

namespace str {

// The value of one hexadecimal digit (either case), -1 for any other character.
int hexDigit(char c);

// The text spelled as pairs of hexadecimal digits ("4C69" -> "Li"; either case). A text of
// odd length gives the empty text. A pair is read up to its first non-digit ("4G" -> 0x04);
// a pair that starts with no digit, or gives the byte 0, adds nothing.
std::string hexToAscii(const std::string& text);

} // namespace str
