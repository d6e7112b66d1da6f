// BT.601 limited-range colour conversions in integer arithmetic. The vector versions give
// exactly the bytes of the scalar formulas; the best one the CPU offers is chosen at run time.
#pragma once

#include <cstdint>

namespace qv::native {

enum class SimdLevel { scalar, sse2, avx2 };

SimdLevel bestSimdLevel() noexcept;

// BGRA (rows of width * 4 bytes) to I420: Y plane width x height (row length width), U and V
// planes (width/2) x (height/2) (row length width/2). Chroma is the top-left pixel of each
// 2 x 2 block, not an average.
void bgraToI420(const uint8_t* bgra, int width, int height, uint8_t* y, uint8_t* u, uint8_t* v,
                SimdLevel level) noexcept;
void bgraToI420(const uint8_t* bgra, int width, int height, uint8_t* y, uint8_t* u,
                uint8_t* v) noexcept;

// I420 with the given row lengths to RGBA (alpha 255, rows of width * 4 bytes).
void i420ToRgba(const uint8_t* y, int strideY, const uint8_t* u, const uint8_t* v, int strideC,
                int width, int height, uint8_t* rgba, SimdLevel level) noexcept;
void i420ToRgba(const uint8_t* y, int strideY, const uint8_t* u, const uint8_t* v, int strideC,
                int width, int height, uint8_t* rgba) noexcept;

// The same conversion writing B, G, R, 255: a little-endian 0xffRRGGBB word per pixel, the
// layout toolkits paint without converting.
void i420ToBgra(const uint8_t* y, int strideY, const uint8_t* u, const uint8_t* v, int strideC,
                int width, int height, uint8_t* bgra, SimdLevel level) noexcept;
void i420ToBgra(const uint8_t* y, int strideY, const uint8_t* u, const uint8_t* v, int strideC,
                int width, int height, uint8_t* bgra) noexcept;

namespace convert_rows {
// One row each; vector versions handle their own tails with the scalar ones.
using YRow = void (*)(const uint8_t* bgra, uint8_t* y, int pixels);
using UvRow = void (*)(const uint8_t* bgra, uint8_t* u, uint8_t* v, int samples);
using RgbaRow = void (*)(const uint8_t* y, const uint8_t* u, const uint8_t* v, uint8_t* rgba,
                         int pixels);

void yRowScalar(const uint8_t* bgra, uint8_t* y, int pixels);
void uvRowScalar(const uint8_t* bgra, uint8_t* u, uint8_t* v, int samples);
void rgbaRowScalar(const uint8_t* y, const uint8_t* u, const uint8_t* v, uint8_t* rgba,
                   int pixels);
void bgraRowScalar(const uint8_t* y, const uint8_t* u, const uint8_t* v, uint8_t* bgra,
                   int pixels);
void yRowSse2(const uint8_t* bgra, uint8_t* y, int pixels);
void uvRowSse2(const uint8_t* bgra, uint8_t* u, uint8_t* v, int samples);
void rgbaRowSse2(const uint8_t* y, const uint8_t* u, const uint8_t* v, uint8_t* rgba,
                 int pixels);
void bgraRowSse2(const uint8_t* y, const uint8_t* u, const uint8_t* v, uint8_t* bgra,
                 int pixels);
void yRowAvx2(const uint8_t* bgra, uint8_t* y, int pixels);
void uvRowAvx2(const uint8_t* bgra, uint8_t* u, uint8_t* v, int samples);
void rgbaRowAvx2(const uint8_t* y, const uint8_t* u, const uint8_t* v, uint8_t* rgba,
                 int pixels);
void bgraRowAvx2(const uint8_t* y, const uint8_t* u, const uint8_t* v, uint8_t* bgra,
                 int pixels);
}  // namespace convert_rows

}  // namespace qv::native
