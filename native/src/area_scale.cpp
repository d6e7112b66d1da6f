/*
 * Shrinks a BGRA image by replacing each box of source pixels with its rounded mean. Boxes are
 * worked out once per axis; each destination row then adds its source rows into column sums and
 * adds those sums across each column box, so overlapping work is avoided.
 */
#include "area_scale.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace qv::native {

namespace {

// Box of destination index d among n over a source of length s: [d*s/n, (d+1)*s/n), never
// empty because n <= s.
struct Span {
  int begin;
  int end;
};

// Each box ends where the next begins: 5 source pixels onto 2 give [0, 2) and [2, 5). The 64-bit
// product keeps d * source from overflowing an int.
std::vector<Span> spans(int source, int target) {
  std::vector<Span> out(static_cast<size_t>(target));
  for (int d = 0; d < target; ++d) {
    const int b = static_cast<int>(static_cast<int64_t>(d) * source / target);
    int e = static_cast<int>(static_cast<int64_t>(d + 1) * source / target);
    if (e <= b) e = b + 1;
    out[static_cast<size_t>(d)] = {b, e};
  }
  return out;
}

}  // namespace

void areaScaleBgra(const uint8_t* src, int srcWidth, int srcHeight, int srcRowBytes,
                   uint8_t* dst, int dstWidth, int dstHeight) {
  // Equal sizes need no averaging, but rows are still copied singly because source rows may carry
  // padding that dst does not have.
  if (dstWidth == srcWidth && dstHeight == srcHeight) {
    for (int y = 0; y < dstHeight; ++y) {
      std::memcpy(dst + static_cast<size_t>(y) * dstWidth * 4,
                  src + static_cast<size_t>(y) * srcRowBytes, static_cast<size_t>(dstWidth) * 4);
    }
    return;
  }
  const std::vector<Span> cols = spans(srcWidth, dstWidth);
  const std::vector<Span> rows = spans(srcHeight, dstHeight);
  // Column sums of the current row box, one per source column and channel.
  std::vector<uint32_t> sums(static_cast<size_t>(srcWidth) * 4);
  for (int dy = 0; dy < dstHeight; ++dy) {
    const Span rs = rows[static_cast<size_t>(dy)];
    std::fill(sums.begin(), sums.end(), 0u);
    for (int sy = rs.begin; sy < rs.end; ++sy) {
      const uint8_t* line = src + static_cast<size_t>(sy) * srcRowBytes;
      for (size_t i = 0; i < sums.size(); ++i) sums[i] += line[i];
    }
    uint8_t* out = dst + static_cast<size_t>(dy) * dstWidth * 4;
    const uint32_t rowCount = static_cast<uint32_t>(rs.end - rs.begin);
    for (int dx = 0; dx < dstWidth; ++dx) {
      const Span cs = cols[static_cast<size_t>(dx)];
      const uint32_t count = rowCount * static_cast<uint32_t>(cs.end - cs.begin);
      for (int c = 0; c < 4; ++c) {
        uint32_t total = 0;
        for (int sx = cs.begin; sx < cs.end; ++sx) total += sums[static_cast<size_t>(sx) * 4 + c];
        // Adding half the count rounds to nearest instead of down: a total of 10 over 4 pixels
        // gives (10 + 2) / 4 = 3.
        out[dx * 4 + c] = static_cast<uint8_t>((total + count / 2) / count);
      }
    }
  }
}

}  // namespace qv::native
