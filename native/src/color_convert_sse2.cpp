// SSE2 rows: pmaddwd on 16-bit (B,R) and (G,A) pairs gives the exact 32-bit sums of the
// scalar formulas, so the results match them byte for byte.
#include <emmintrin.h>

#include <cstring>

#include "color_convert.h"

namespace qv::native::convert_rows {

namespace {

// A 32-bit lane holding the 16-bit coefficients (low, high) for pmaddwd.
inline __m128i pair(int low, int high) {
  return _mm_set1_epi32(static_cast<int>((static_cast<uint32_t>(static_cast<uint16_t>(high)) << 16) |
                                         static_cast<uint16_t>(low)));
}

// 4 BGRA pixels -> 4 int32 values of cb*B + cg*G + cr*R + bias, shifted right by 8.
inline __m128i weigh(__m128i px, __m128i br, __m128i ga, __m128i bias) {
  const __m128i mask = _mm_set1_epi32(0x00ff00ff);
  const __m128i sum = _mm_add_epi32(_mm_madd_epi16(_mm_and_si128(px, mask), br),
                                    _mm_madd_epi16(_mm_srli_epi16(px, 8), ga));
  return _mm_srai_epi32(_mm_add_epi32(sum, bias), 8);
}

// Pixels 0 and 2 of each of two 4-pixel vectors.
inline __m128i evens(__m128i a, __m128i b) {
  return _mm_unpacklo_epi64(_mm_shuffle_epi32(a, _MM_SHUFFLE(2, 0, 2, 0)),
                            _mm_shuffle_epi32(b, _MM_SHUFFLE(2, 0, 2, 0)));
}

inline __m128i load(const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }

}  // namespace

void yRowSse2(const uint8_t* bgra, uint8_t* y, int pixels) {
  const __m128i br = pair(25, 66), ga = pair(129, 0), bias = _mm_set1_epi32(128);
  const __m128i offset = _mm_set1_epi16(16);
  int x = 0;
  for (; x + 16 <= pixels; x += 16) {
    const uint8_t* p = bgra + x * 4;
    const __m128i a = _mm_packs_epi32(weigh(load(p), br, ga, bias), weigh(load(p + 16), br, ga, bias));
    const __m128i b = _mm_packs_epi32(weigh(load(p + 32), br, ga, bias), weigh(load(p + 48), br, ga, bias));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(y + x),
                     _mm_packus_epi16(_mm_add_epi16(a, offset), _mm_add_epi16(b, offset)));
  }
  yRowScalar(bgra + x * 4, y + x, pixels - x);
}

void uvRowSse2(const uint8_t* bgra, uint8_t* u, uint8_t* v, int samples) {
  const __m128i ubr = pair(112, -38), uga = pair(-74, 0);
  const __m128i vbr = pair(-18, 112), vga = pair(-94, 0);
  const __m128i bias = _mm_set1_epi32(128), offset = _mm_set1_epi16(128);
  int k = 0;
  for (; k + 8 <= samples; k += 8) {
    const uint8_t* p = bgra + k * 8;
    const __m128i e0 = evens(load(p), load(p + 16));
    const __m128i e1 = evens(load(p + 32), load(p + 48));
    const __m128i uu = _mm_add_epi16(
        _mm_packs_epi32(weigh(e0, ubr, uga, bias), weigh(e1, ubr, uga, bias)), offset);
    const __m128i vv = _mm_add_epi16(
        _mm_packs_epi32(weigh(e0, vbr, vga, bias), weigh(e1, vbr, vga, bias)), offset);
    const __m128i packed = _mm_packus_epi16(uu, vv);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(u + k), packed);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(v + k), _mm_srli_si128(packed, 8));
  }
  uvRowScalar(bgra + k * 8, u + k, v + k, samples - k);
}

namespace {
// kBgra: blue first in memory (0xffRRGGBB words) instead of red first.
template <bool kBgra>
void rowSse2(const uint8_t* y, const uint8_t* u, const uint8_t* v, uint8_t* rgba, int pixels) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i rYV = pair(298, 409), gYU = pair(298, -100), gV2 = pair(-208, 17392);
  const __m128i bYU = pair(298, 516);
  const __m128i rBias = _mm_set1_epi32(-56992), bBias = _mm_set1_epi32(-70688);
  const __m128i twos = _mm_set1_epi16(2), alpha = _mm_set1_epi16(255);
  int x = 0;
  for (; x + 8 <= pixels; x += 8) {
    const __m128i yy = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(y + x)), zero);
    uint32_t u4, v4;
    std::memcpy(&u4, u + x / 2, 4);
    std::memcpy(&v4, v + x / 2, 4);
    __m128i uu = _mm_unpacklo_epi8(_mm_cvtsi32_si128(static_cast<int>(u4)), zero);
    __m128i vv = _mm_unpacklo_epi8(_mm_cvtsi32_si128(static_cast<int>(v4)), zero);
    uu = _mm_unpacklo_epi16(uu, uu);
    vv = _mm_unpacklo_epi16(vv, vv);

    const __m128i yvLo = _mm_unpacklo_epi16(yy, vv), yvHi = _mm_unpackhi_epi16(yy, vv);
    const __m128i yuLo = _mm_unpacklo_epi16(yy, uu), yuHi = _mm_unpackhi_epi16(yy, uu);
    const __m128i v2Lo = _mm_unpacklo_epi16(vv, twos), v2Hi = _mm_unpackhi_epi16(vv, twos);

    const __m128i r = _mm_packs_epi32(
        _mm_srai_epi32(_mm_add_epi32(_mm_madd_epi16(yvLo, rYV), rBias), 8),
        _mm_srai_epi32(_mm_add_epi32(_mm_madd_epi16(yvHi, rYV), rBias), 8));
    const __m128i g = _mm_packs_epi32(
        _mm_srai_epi32(_mm_add_epi32(_mm_madd_epi16(yuLo, gYU), _mm_madd_epi16(v2Lo, gV2)), 8),
        _mm_srai_epi32(_mm_add_epi32(_mm_madd_epi16(yuHi, gYU), _mm_madd_epi16(v2Hi, gV2)), 8));
    const __m128i b = _mm_packs_epi32(
        _mm_srai_epi32(_mm_add_epi32(_mm_madd_epi16(yuLo, bYU), bBias), 8),
        _mm_srai_epi32(_mm_add_epi32(_mm_madd_epi16(yuHi, bYU), bBias), 8));

    const __m128i rg8 = _mm_packus_epi16(kBgra ? b : r, g);      // R0..7 G0..7
    const __m128i ba8 = _mm_packus_epi16(kBgra ? r : b, alpha);  // B0..7 A0..7
    const __m128i rg = _mm_unpacklo_epi8(rg8, _mm_srli_si128(rg8, 8));
    const __m128i ba = _mm_unpacklo_epi8(ba8, _mm_srli_si128(ba8, 8));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(rgba + x * 4), _mm_unpacklo_epi16(rg, ba));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(rgba + x * 4 + 16), _mm_unpackhi_epi16(rg, ba));
  }
  // The odd last pixel of a row reads chroma x/2, like the scalar loop.
  (kBgra ? bgraRowScalar : rgbaRowScalar)(y + x, u + x / 2, v + x / 2, rgba + x * 4, pixels - x);
}
}  // namespace

void rgbaRowSse2(const uint8_t* y, const uint8_t* u, const uint8_t* v, uint8_t* rgba, int pixels) {
  rowSse2<false>(y, u, v, rgba, pixels);
}

void bgraRowSse2(const uint8_t* y, const uint8_t* u, const uint8_t* v, uint8_t* bgra, int pixels) {
  rowSse2<true>(y, u, v, bgra, pixels);
}

}  // namespace qv::native::convert_rows
