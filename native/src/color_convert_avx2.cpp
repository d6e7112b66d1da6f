// AVX2 rows (compiled with -mavx2, used only when the CPU reports AVX2). Same arithmetic as
// the SSE2 rows, twice as wide; the permutes undo the per-128-bit-lane packing order.
#include <immintrin.h>

#include "color_convert.h"

namespace qv::native::convert_rows {

namespace {

inline __m256i pair(int low, int high) {
  return _mm256_set1_epi32(static_cast<int>((static_cast<uint32_t>(static_cast<uint16_t>(high)) << 16) |
                                            static_cast<uint16_t>(low)));
}

inline __m256i weigh(__m256i px, __m256i br, __m256i ga, __m256i bias) {
  const __m256i mask = _mm256_set1_epi32(0x00ff00ff);
  const __m256i sum = _mm256_add_epi32(_mm256_madd_epi16(_mm256_and_si256(px, mask), br),
                                       _mm256_madd_epi16(_mm256_srli_epi16(px, 8), ga));
  return _mm256_srai_epi32(_mm256_add_epi32(sum, bias), 8);
}

inline __m256i load(const uint8_t* p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

// Two vectors of 8 int32 -> 16 int16 in order.
inline __m256i pack32(__m256i a, __m256i b) {
  return _mm256_permute4x64_epi64(_mm256_packs_epi32(a, b), _MM_SHUFFLE(3, 1, 2, 0));
}

// Pixels 0, 2, 4, 6 of two 8-pixel vectors, in order.
inline __m256i evens(__m256i a, __m256i b) {
  const __m256i index = _mm256_setr_epi32(0, 2, 4, 6, 1, 3, 5, 7);
  return _mm256_permute2x128_si256(_mm256_permutevar8x32_epi32(a, index),
                                   _mm256_permutevar8x32_epi32(b, index), 0x20);
}

}  // namespace

void yRowAvx2(const uint8_t* bgra, uint8_t* y, int pixels) {
  const __m256i br = pair(25, 66), ga = pair(129, 0), bias = _mm256_set1_epi32(128);
  const __m256i offset = _mm256_set1_epi16(16);
  int x = 0;
  for (; x + 32 <= pixels; x += 32) {
    const uint8_t* p = bgra + x * 4;
    const __m256i a = _mm256_add_epi16(
        pack32(weigh(load(p), br, ga, bias), weigh(load(p + 32), br, ga, bias)), offset);
    const __m256i b = _mm256_add_epi16(
        pack32(weigh(load(p + 64), br, ga, bias), weigh(load(p + 96), br, ga, bias)), offset);
    const __m256i bytes =
        _mm256_permute4x64_epi64(_mm256_packus_epi16(a, b), _MM_SHUFFLE(3, 1, 2, 0));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(y + x), bytes);
  }
  yRowSse2(bgra + x * 4, y + x, pixels - x);
}

void uvRowAvx2(const uint8_t* bgra, uint8_t* u, uint8_t* v, int samples) {
  const __m256i ubr = pair(112, -38), uga = pair(-74, 0);
  const __m256i vbr = pair(-18, 112), vga = pair(-94, 0);
  const __m256i bias = _mm256_set1_epi32(128), offset = _mm256_set1_epi16(128);
  int k = 0;
  for (; k + 16 <= samples; k += 16) {
    const uint8_t* p = bgra + k * 8;
    const __m256i e0 = evens(load(p), load(p + 32));
    const __m256i e1 = evens(load(p + 64), load(p + 96));
    const __m256i uu =
        _mm256_add_epi16(pack32(weigh(e0, ubr, uga, bias), weigh(e1, ubr, uga, bias)), offset);
    const __m256i vv =
        _mm256_add_epi16(pack32(weigh(e0, vbr, vga, bias), weigh(e1, vbr, vga, bias)), offset);
    // Lanes: [u0-7 v0-7 | u8-15 v8-15].
    const __m256i packed = _mm256_packus_epi16(uu, vv);
    const __m256i ordered = _mm256_permute4x64_epi64(packed, _MM_SHUFFLE(3, 1, 2, 0));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(u + k), _mm256_castsi256_si128(ordered));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(v + k), _mm256_extracti128_si256(ordered, 1));
  }
  uvRowSse2(bgra + k * 8, u + k, v + k, samples - k);
}

namespace {
// kBgra: blue first in memory (0xffRRGGBB words) instead of red first.
template <bool kBgra>
void rowAvx2(const uint8_t* y, const uint8_t* u, const uint8_t* v, uint8_t* rgba, int pixels) {
  const __m256i rYV = pair(298, 409), gYU = pair(298, -100), gV2 = pair(-208, 17392);
  const __m256i bYU = pair(298, 516);
  const __m256i rBias = _mm256_set1_epi32(-56992), bBias = _mm256_set1_epi32(-70688);
  const __m256i twos = _mm256_set1_epi16(2), alpha = _mm256_set1_epi16(255);
  int x = 0;
  for (; x + 16 <= pixels; x += 16) {
    const __m256i yy = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(y + x)));
    const __m128i u8 = _mm_cvtepu8_epi16(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(u + x / 2)));
    const __m128i v8 = _mm_cvtepu8_epi16(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(v + x / 2)));
    // Each chroma sample serves two neighbouring pixels.
    const __m256i uu = _mm256_set_m128i(_mm_unpackhi_epi16(u8, u8), _mm_unpacklo_epi16(u8, u8));
    const __m256i vv = _mm256_set_m128i(_mm_unpackhi_epi16(v8, v8), _mm_unpacklo_epi16(v8, v8));

    const __m256i yvLo = _mm256_unpacklo_epi16(yy, vv), yvHi = _mm256_unpackhi_epi16(yy, vv);
    const __m256i yuLo = _mm256_unpacklo_epi16(yy, uu), yuHi = _mm256_unpackhi_epi16(yy, uu);
    const __m256i v2Lo = _mm256_unpacklo_epi16(vv, twos), v2Hi = _mm256_unpackhi_epi16(vv, twos);

    // packs of the lo/hi halves restores pixel order within each lane.
    const __m256i r = _mm256_packs_epi32(
        _mm256_srai_epi32(_mm256_add_epi32(_mm256_madd_epi16(yvLo, rYV), rBias), 8),
        _mm256_srai_epi32(_mm256_add_epi32(_mm256_madd_epi16(yvHi, rYV), rBias), 8));
    const __m256i g = _mm256_packs_epi32(
        _mm256_srai_epi32(
            _mm256_add_epi32(_mm256_madd_epi16(yuLo, gYU), _mm256_madd_epi16(v2Lo, gV2)), 8),
        _mm256_srai_epi32(
            _mm256_add_epi32(_mm256_madd_epi16(yuHi, gYU), _mm256_madd_epi16(v2Hi, gV2)), 8));
    const __m256i b = _mm256_packs_epi32(
        _mm256_srai_epi32(_mm256_add_epi32(_mm256_madd_epi16(yuLo, bYU), bBias), 8),
        _mm256_srai_epi32(_mm256_add_epi32(_mm256_madd_epi16(yuHi, bYU), bBias), 8));

    const __m256i rg8 = _mm256_packus_epi16(kBgra ? b : r, g);
    const __m256i ba8 = _mm256_packus_epi16(kBgra ? r : b, alpha);
    const __m256i rg = _mm256_unpacklo_epi8(rg8, _mm256_srli_si256(rg8, 8));
    const __m256i ba = _mm256_unpacklo_epi8(ba8, _mm256_srli_si256(ba8, 8));
    const __m256i lo = _mm256_unpacklo_epi16(rg, ba);  // pixels 0-3 | 8-11
    const __m256i hi = _mm256_unpackhi_epi16(rg, ba);  // pixels 4-7 | 12-15
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(rgba + x * 4), _mm256_permute2x128_si256(lo, hi, 0x20));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(rgba + x * 4 + 32), _mm256_permute2x128_si256(lo, hi, 0x31));
  }
  (kBgra ? bgraRowSse2 : rgbaRowSse2)(y + x, u + x / 2, v + x / 2, rgba + x * 4, pixels - x);
}
}  // namespace

void rgbaRowAvx2(const uint8_t* y, const uint8_t* u, const uint8_t* v, uint8_t* rgba, int pixels) {
  rowAvx2<false>(y, u, v, rgba, pixels);
}

void bgraRowAvx2(const uint8_t* y, const uint8_t* u, const uint8_t* v, uint8_t* bgra, int pixels) {
  rowAvx2<true>(y, u, v, bgra, pixels);
}

}  // namespace qv::native::convert_rows
