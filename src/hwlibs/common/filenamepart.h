#pragma once

#include <string>

// A file-name part made from device-supplied text: "/", "\", control characters and a
// leading "." become "_".
inline std::string fileNamePart(const std::string& text)
{
    std::string part = text;
    for (size_t i = 0; i < part.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(part[i]);
        if (c == '/' || c == '\\' || c < 0x20 || c == 0x7F || (i == 0 && c == '.'))
            part[i] = '_';
    }
    return part;
}
