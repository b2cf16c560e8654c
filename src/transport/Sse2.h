// Sixteen bytes at a time where the CPU has SSE2, which every x86-64 has:
// GCC and Clang say so with __SSE2__, cl with _M_X64.
#pragma once

#if defined(__SSE2__) || defined(_M_X64)
#define LPC_HAVE_SSE2 1
#include <emmintrin.h>
#if defined(_MSC_VER) && !defined(__clang__)
#include <intrin.h>
#endif

namespace lpcserver {

// The index of the lowest set bit; mask is not 0.
inline int LowestSetBit(unsigned mask)
{
#if defined(_MSC_VER) && !defined(__clang__)
    unsigned long index = 0;
    _BitScanForward(&index, mask);
    return static_cast<int>(index);
#else
    return __builtin_ctz(mask);
#endif
}

}  // namespace lpcserver
#endif
