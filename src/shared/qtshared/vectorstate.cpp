/*
 * Clears the upper register halves where the processor reports AVX at run time.
 */
#include "vectorstate.h"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>

namespace {

__attribute__((target("avx"))) void zeroUpper()
{
    _mm256_zeroupper();
}

} // namespace

void clearUpperVectorState()
{
    // Asked once; without AVX the instruction would fault.
    static const bool haveAvx = __builtin_cpu_supports("avx");
    if (haveAvx)
        zeroUpper();
}

#else

void clearUpperVectorState() {}

#endif
