// JPEG encoding of a rectangle of a BGRA image in place (no copy of the pixels).
#pragma once

#include <cstdint>
#include <vector>

namespace qv::native {

class JpegEncoder {
 public:
  JpegEncoder() noexcept;
  ~JpegEncoder();
  JpegEncoder(const JpegEncoder&) = delete;
  JpegEncoder& operator=(const JpegEncoder&) = delete;

  bool valid() const noexcept { return _handle != nullptr; }

  // Appends the JPEG of (x, y, width, height) to `out`; quality is clamped to 1..100.
  // On failure `out` is left as it was.
  bool encode(const uint8_t* pixels, int rowBytes, int x, int y, int width, int height,
              int quality, std::vector<uint8_t>& out) noexcept;

 private:
  void* _handle = nullptr;
  uint8_t* _scratch = nullptr;  // tjAlloc'd, grown to the largest rectangle seen
  unsigned long _scratchSize = 0;
};

inline int clampJpegQuality(int quality) noexcept {
  return quality < 1 ? 1 : quality > 100 ? 100 : quality;
}

}  // namespace qv::native
