#pragma once
// Screen-like content for the codec tests: flat panels that shift by `shift` pixels over
// gradients, with hard edges. BGRA, the fourth byte 0 as a grab leaves it.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace qv::native::test {

inline std::vector<uint8_t> picture(int w, int h, int shift = 0) {
  std::vector<uint8_t> bgra(static_cast<size_t>(w) * h * 4);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      uint8_t* p = &bgra[(static_cast<size_t>(y) * w + x) * 4];
      const bool panel = ((x + shift) / 40 + y / 30) % 3 == 0;
      p[0] = panel ? 200 : static_cast<uint8_t>(x * 255 / w);
      p[1] = panel ? 60 : static_cast<uint8_t>(y * 255 / h);
      p[2] = panel ? 30 : 128;
      p[3] = 0;
    }
  }
  return bgra;
}

}  // namespace qv::native::test
