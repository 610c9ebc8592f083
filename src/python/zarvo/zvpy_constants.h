// The ZV_ constants that the core object answers as attributes: an int, or a text when
// `text` is set.
#pragma once

#include <cstddef>

namespace zvpy {

struct Constant
{
    const char* name;
    long value;
    const char* text;
};

extern const Constant kConstants[];
extern const size_t kConstantCount;

} // namespace zvpy
