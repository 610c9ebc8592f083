// Interpolation of bad pixels over a matrix: shared by the core's pixel devices and by the
// image-filter plug-in, which does not link the core.
#pragma once

#include <cstdint>

namespace zv {

// Replaces the bad pixels (badMap non-zero) of a width x height matrix by the inverse-distance
// weighted mean of their usable neighbours within two pixels, clusters from their edges
// inwards. badMap is working memory during the call and holds 1 exactly at its former
// non-zero bytes afterwards. 0; -1 with nothing changed when more than half are bad.
// Instantiated for short, unsigned int, unsigned long, unsigned long long and double.
template <typename T>
int tInterpolateBadPixels(T* data, uint8_t* badMap, uint32_t width, uint32_t height);

} // namespace zv
