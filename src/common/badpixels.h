// Interpolation of bad pixels over a matrix: shared by the core's pixel devices and by the
// image-filter plug-in, which does not link the core.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zv {

// Replaces the bad pixels (badMap non-zero) of a width x height matrix by the inverse-distance
// weighted mean of their usable neighbours within two pixels, clusters from their edges
// inwards. badMap is working memory during the call and holds 1 exactly at its former
// non-zero bytes afterwards. 0; -1 with nothing changed when more than half are bad.
// Instantiated for short, unsigned int, unsigned long, unsigned long long and double.
template <typename T>
int tInterpolateBadPixels(T* data, uint8_t* badMap, uint32_t width, uint32_t height);

// The same with the bad pixels already known: badMap holds 1 exactly at the count indexes
// of bad, which are ascending, and 0 elsewhere, and holds that again afterwards. Nothing
// passes over the whole map, so the cost follows the bad pixels. Results are those of
// tInterpolateBadPixels. Instantiated for double.
template <typename T>
int tInterpolateListedBadPixels(T* data, uint8_t* badMap, uint32_t width, uint32_t height, const uint32_t* bad,
                                size_t count);

} // namespace zv
