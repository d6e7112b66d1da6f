#include "color_convert.h"

#include <algorithm>

namespace qv::native {

namespace convert_rows {

namespace {
inline uint8_t clamp255(int v) { return static_cast<uint8_t>(std::clamp(v, 0, 255)); }
}  // namespace

void yRowScalar(const uint8_t* bgra, uint8_t* y, int pixels) {
  for (int x = 0; x < pixels; ++x) {
    const int b = bgra[x * 4], g = bgra[x * 4 + 1], r = bgra[x * 4 + 2];
    y[x] = static_cast<uint8_t>(((66 * r + 129 * g + 25 * b + 128) >> 8) + 16);
  }
}

void uvRowScalar(const uint8_t* bgra, uint8_t* u, uint8_t* v, int samples) {
  for (int k = 0; k < samples; ++k) {
    const uint8_t* p = bgra + k * 8;
    const int b = p[0], g = p[1], r = p[2];
    u[k] = static_cast<uint8_t>(((-38 * r - 74 * g + 112 * b + 128) >> 8) + 128);
    v[k] = static_cast<uint8_t>(((112 * r - 94 * g - 18 * b + 128) >> 8) + 128);
  }
}

namespace {
// red: the byte offset of red in each pixel (0 for RGBA, 2 for BGRA); blue takes the other end.
template <int kRed>
void rowScalar(const uint8_t* y, const uint8_t* u, const uint8_t* v, uint8_t* out, int pixels) {
  for (int x = 0; x < pixels; ++x) {
    const int yy = y[x], uu = u[x >> 1], vv = v[x >> 1];
    out[x * 4 + kRed] = clamp255((298 * yy + 409 * vv - 56992) >> 8);
    out[x * 4 + 1] = clamp255((298 * yy - 100 * uu - 208 * vv + 34784) >> 8);
    out[x * 4 + 2 - kRed] = clamp255((298 * yy + 516 * uu - 70688) >> 8);
    out[x * 4 + 3] = 255;
  }
}
}  // namespace

void rgbaRowScalar(const uint8_t* y, const uint8_t* u, const uint8_t* v, uint8_t* rgba,
                   int pixels) {
  rowScalar<0>(y, u, v, rgba, pixels);
}

void bgraRowScalar(const uint8_t* y, const uint8_t* u, const uint8_t* v, uint8_t* bgra,
                   int pixels) {
  rowScalar<2>(y, u, v, bgra, pixels);
}

}  // namespace convert_rows

SimdLevel bestSimdLevel() noexcept {
#if defined(__x86_64__) || defined(_M_X64)
  static const SimdLevel level = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") ? SimdLevel::avx2 : SimdLevel::sse2;
  }();
  return level;
#else
  return SimdLevel::scalar;
#endif
}

void bgraToI420(const uint8_t* bgra, int width, int height, uint8_t* y, uint8_t* u, uint8_t* v,
                SimdLevel level) noexcept {
  using namespace convert_rows;
  YRow yRow = yRowScalar;
  UvRow uvRow = uvRowScalar;
#if defined(__x86_64__) || defined(_M_X64)
  if (level == SimdLevel::avx2) {
    yRow = yRowAvx2;
    uvRow = uvRowAvx2;
  } else if (level == SimdLevel::sse2) {
    yRow = yRowSse2;
    uvRow = uvRowSse2;
  }
#else
  (void)level;
#endif
  const size_t rowBytes = static_cast<size_t>(width) * 4;
  const int halfWidth = width / 2;
  for (int row = 0; row < height; ++row) {
    const uint8_t* line = bgra + static_cast<size_t>(row) * rowBytes;
    yRow(line, y + static_cast<size_t>(row) * width, width);
    if ((row & 1) == 0 && row / 2 < height / 2) {
      const size_t c = static_cast<size_t>(row / 2) * halfWidth;
      uvRow(line, u + c, v + c, halfWidth);
    }
  }
}

void bgraToI420(const uint8_t* bgra, int width, int height, uint8_t* y, uint8_t* u,
                uint8_t* v) noexcept {
  bgraToI420(bgra, width, height, y, u, v, bestSimdLevel());
}

namespace {
void i420ToPixels(const uint8_t* y, int strideY, const uint8_t* u, const uint8_t* v, int strideC,
                  int width, int height, uint8_t* out, size_t outStride,
                  convert_rows::RgbaRow row) noexcept {
  for (int line = 0; line < height; ++line) {
    const size_t c = static_cast<size_t>(line >> 1) * strideC;
    row(y + static_cast<size_t>(line) * strideY, u + c, v + c, out + static_cast<size_t>(line) * outStride, width);
  }
}
}  // namespace

void i420ToRgba(const uint8_t* y, int strideY, const uint8_t* u, const uint8_t* v, int strideC,
                int width, int height, uint8_t* rgba, SimdLevel level) noexcept {
  using namespace convert_rows;
  RgbaRow row = rgbaRowScalar;
#if defined(__x86_64__) || defined(_M_X64)
  if (level == SimdLevel::avx2) {
    row = rgbaRowAvx2;
  } else if (level == SimdLevel::sse2) {
    row = rgbaRowSse2;
  }
#else
  (void)level;
#endif
  i420ToPixels(y, strideY, u, v, strideC, width, height, rgba, static_cast<size_t>(width) * 4, row);
}

void i420ToBgra(const uint8_t* y, int strideY, const uint8_t* u, const uint8_t* v, int strideC,
                int width, int height, uint8_t* bgra, SimdLevel level) noexcept {
  using namespace convert_rows;
  RgbaRow row = bgraRowScalar;
#if defined(__x86_64__) || defined(_M_X64)
  if (level == SimdLevel::avx2) {
    row = bgraRowAvx2;
  } else if (level == SimdLevel::sse2) {
    row = bgraRowSse2;
  }
#else
  (void)level;
#endif
  i420ToPixels(y, strideY, u, v, strideC, width, height, bgra, static_cast<size_t>(width) * 4, row);
}

void i420ToBgra(const uint8_t* y, int strideY, const uint8_t* u, const uint8_t* v, int strideC,
                int width, int height, uint8_t* bgra) noexcept {
  i420ToBgra(y, strideY, u, v, strideC, width, height, bgra, bestSimdLevel());
}

void i420ToRgba(const uint8_t* y, int strideY, const uint8_t* u, const uint8_t* v, int strideC,
                int width, int height, uint8_t* rgba) noexcept {
  i420ToRgba(y, strideY, u, v, strideC, width, height, rgba, bestSimdLevel());
}

}  // namespace qv::native
