// Hexadecimal digits of ids in a few vector steps, shared by the X-Trace text
// (metadata.cpp) and the edges the event writer lays out (event.cpp): every
// event writes several. Pure functions; any thread.
#ifndef VORN_TRACE_HEX_PRIVATE_H
#define VORN_TRACE_HEX_PRIVATE_H

#if defined(__SSE2__)
#include <emmintrin.h>

// '0' + n for nibbles 0 to 9, 'A' + n - 10 for 10 to 15, byte by byte.
inline __m128i vorn_hex_digits_of(__m128i nibbles) {
    // '0' + n, and the 7 characters between '9' and 'A' for 10 to 15.
    __m128i letters = _mm_and_si128(_mm_cmpgt_epi8(nibbles, _mm_set1_epi8(9)), _mm_set1_epi8(7));
    return _mm_add_epi8(_mm_add_epi8(nibbles, _mm_set1_epi8('0')), letters);
}

// The digits of the first eight bytes of `bytes` (the low half), or of the
// last eight (the high half): each byte's high nibble, then its low one.
struct VornHexHalves {
    __m128i low_half;
    __m128i high_half;
};
inline VornHexHalves vorn_hex_halves(__m128i bytes) {
    const __m128i low_bits = _mm_set1_epi8(0x0F);
    __m128i high = _mm_and_si128(_mm_srli_epi16(bytes, 4), low_bits);
    __m128i low = _mm_and_si128(bytes, low_bits);
    return {vorn_hex_digits_of(_mm_unpacklo_epi8(high, low)), vorn_hex_digits_of(_mm_unpackhi_epi8(high, low))};
}

// Sixteen digits of eight bytes. The block is loaded before anything is
// stored, so `dst` may start at `src`.
inline void vorn_hex_of_eight(const unsigned char *src, char *dst) {
    VornHexHalves digits = vorn_hex_halves(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(src)));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(dst), digits.low_half);
}
#endif

#endif
