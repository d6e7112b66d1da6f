// Colour conversions: the formulas' fixed points, and every vector path byte-identical to the
// scalar one over many random images (odd sizes included, so tails are exercised).
#include <gtest/gtest.h>

#include <random>
#include <utility>
#include <vector>

#include "color_convert.h"

namespace qv::native {
namespace {

// SSE2 is listed unconditionally and AVX2 only when bestSimdLevel reports it, so the tests ask for
// AVX2 code only where it can run. Scalar stays in the list because some tests check it as a level
// of its own.
std::vector<SimdLevel> availableLevels() {
  std::vector<SimdLevel> levels{SimdLevel::scalar, SimdLevel::sse2};
  if (bestSimdLevel() == SimdLevel::avx2) levels.push_back(SimdLevel::avx2);
  return levels;
}

// The planes are packed without row padding, so comparing whole vectors compares picture samples
// only.
struct I420 {
  std::vector<uint8_t> y, u, v;
};

// Chroma sizes round down, so an odd last column or row gets no chroma sample: 5 x 3 gives planes
// of 2 x 1, and a width of 1 gives empty ones.
I420 toI420(const std::vector<uint8_t>& bgra, int w, int h, SimdLevel level) {
  I420 out{std::vector<uint8_t>(static_cast<size_t>(w) * h),
           std::vector<uint8_t>(static_cast<size_t>(w / 2) * (h / 2)),
           std::vector<uint8_t>(static_cast<size_t>(w / 2) * (h / 2))};
  bgraToI420(bgra.data(), w, h, out.y.data(), out.u.data(), out.v.data(), level);
  return out;
}

TEST(ColourConversion, SolidColoursGiveTheLimitedRangeValues) {
  struct Case {
    uint8_t b, g, r;
    uint8_t y, u, v;
  };
  // Inputs stand in memory order, blue first, followed by the expected samples. In limited range
  // black is 16 and white 235, and greys have both chroma samples at the neutral 128.
  const Case cases[] = {
      {255, 255, 255, 235, 128, 128},  // white
      {0, 0, 0, 16, 128, 128},         // black
      {0, 0, 255, 82, 90, 240},        // red
  };
  for (SimdLevel level : availableLevels()) {
    for (const Case& c : cases) {
      const int w = 70, h = 6;  // wider than one vector, with a tail
      std::vector<uint8_t> bgra(static_cast<size_t>(w) * h * 4);
      // Alpha keeps its initial 0, so the expected values also require that it plays no part in
      // the result.
      for (size_t i = 0; i < bgra.size(); i += 4) {
        bgra[i] = c.b;
        bgra[i + 1] = c.g;
        bgra[i + 2] = c.r;
      }
      const I420 out = toI420(bgra, w, h, level);
      for (uint8_t y : out.y) ASSERT_EQ(y, c.y);
      for (uint8_t u : out.u) ASSERT_EQ(u, c.u);
      for (uint8_t v : out.v) ASSERT_EQ(v, c.v);
    }
  }
}

TEST(ColourConversion, LimitedRangeBlackAndWhiteDecodeToFullRange) {
  for (SimdLevel level : availableLevels()) {
    // Decoding stretches 16..235 to 0..255, for example (235 - 16) * 255 / 219 = 255. Neutral
    // chroma adds no tint, so red, green and blue must come out equal.
    for (auto [luma, expected] : {std::pair{16, 0}, std::pair{235, 255}}) {
      const int w = 37, h = 3;
      std::vector<uint8_t> y(static_cast<size_t>(w) * h, static_cast<uint8_t>(luma));
      // One buffer serves as both U and V. It holds two rows of 19 bytes, because decoding rounds
      // chroma up and 37 x 3 needs 19 x 2 samples.
      std::vector<uint8_t> uv(static_cast<size_t>((w + 1) / 2) * 2, 128);
      std::vector<uint8_t> rgba(static_cast<size_t>(w) * h * 4);
      i420ToRgba(y.data(), w, uv.data(), uv.data(), (w + 1) / 2, w, h, rgba.data(), level);
      for (size_t i = 0; i < rgba.size(); i += 4) {
        ASSERT_EQ(rgba[i], expected);
        ASSERT_EQ(rgba[i + 1], expected);
        ASSERT_EQ(rgba[i + 2], expected);
        ASSERT_EQ(rgba[i + 3], 255);
      }
    }
  }
}

TEST(ColourConversion, OddSizesLeaveTheLastColumnAndRowWithoutChroma) {
  // 683 x 405: chroma planes of 341 x 202, written completely and nothing beyond.
  const int w = 683, h = 405;
  std::vector<uint8_t> bgra(static_cast<size_t>(w) * h * 4, 200);
  const size_t chroma = 341u * 202u;
  // Each chroma plane has one extra byte holding 7, which shows a write past the end.
  std::vector<uint8_t> y(static_cast<size_t>(w) * h), u(chroma + 1, 7), v(chroma + 1, 7);
  bgraToI420(bgra.data(), w, h, y.data(), u.data(), v.data());
  // A grey picture gives neutral chroma, so a 7 left in the last real sample would mean it was
  // skipped.
  EXPECT_NE(u[chroma - 1], 7);
  EXPECT_EQ(u[chroma], 7);
  EXPECT_EQ(v[chroma], 7);
}

TEST(ColourConversion, VectorPathsMatchTheScalarFormulasOnRandomImages) {
  // The fixed seed repeats the same images on each run, so a reported level and size can be
  // reproduced.
  std::mt19937 random(20261215);
  std::uniform_int_distribution<int> byte(0, 255);
  std::uniform_int_distribution<int> extent(1, 300);
  const std::vector<SimdLevel> levels = availableLevels();
  for (int round = 0; round < 200; ++round) {
    const int w = round == 0 ? 1920 : extent(random);
    // The first round is a wide 1920 x 8 picture; later ones are 1 to 300 wide and 1 to 40 high.
    const int h = round == 0 ? 8 : extent(random) % 40 + 1;
    std::vector<uint8_t> bgra(static_cast<size_t>(w) * h * 4);
    for (uint8_t& b : bgra) b = static_cast<uint8_t>(byte(random));
    const I420 reference = toI420(bgra, w, h, SimdLevel::scalar);

    // Decoder-style planes: row lengths wider than the picture, chroma rounded up.
    const int strideY = w + 16, strideC = (w + 1) / 2 + 8;
    std::vector<uint8_t> y(static_cast<size_t>(strideY) * h);
    std::vector<uint8_t> u(static_cast<size_t>(strideC) * ((h + 1) / 2));
    std::vector<uint8_t> v(u.size());
    // The row padding gets random bytes too, so a vector path that takes padding for pixels
    // differs from the scalar result.
    for (uint8_t& b : y) b = static_cast<uint8_t>(byte(random));
    for (uint8_t& b : u) b = static_cast<uint8_t>(byte(random));
    for (uint8_t& b : v) b = static_cast<uint8_t>(byte(random));
    std::vector<uint8_t> rgbaReference(static_cast<size_t>(w) * h * 4);
    i420ToRgba(y.data(), strideY, u.data(), v.data(), strideC, w, h, rgbaReference.data(),
               SimdLevel::scalar);

    for (SimdLevel level : levels) {
      if (level == SimdLevel::scalar) continue;
      const I420 got = toI420(bgra, w, h, level);
      ASSERT_EQ(got.y, reference.y) << "level " << static_cast<int>(level) << " " << w << "x" << h;
      ASSERT_EQ(got.u, reference.u) << "level " << static_cast<int>(level) << " " << w << "x" << h;
      ASSERT_EQ(got.v, reference.v) << "level " << static_cast<int>(level) << " " << w << "x" << h;
      std::vector<uint8_t> rgba(rgbaReference.size());
      i420ToRgba(y.data(), strideY, u.data(), v.data(), strideC, w, h, rgba.data(), level);
      ASSERT_EQ(rgba, rgbaReference) << "level " << static_cast<int>(level) << " " << w << "x" << h;
    }
    // The blue-first layout holds the same pixels with red and blue swapped, at every level.
    std::vector<uint8_t> bgraExpected(rgbaReference);
    for (size_t i = 0; i < bgraExpected.size(); i += 4) std::swap(bgraExpected[i], bgraExpected[i + 2]);
    // Scalar is included here, unlike above: the expected bytes come from i420ToRgba, so the
    // scalar i420ToBgra is still unchecked.
    for (SimdLevel level : levels) {
      std::vector<uint8_t> out(rgbaReference.size());
      i420ToBgra(y.data(), strideY, u.data(), v.data(), strideC, w, h, out.data(), level);
      ASSERT_EQ(out, bgraExpected) << "level " << static_cast<int>(level) << " " << w << "x" << h;
    }
  }
}

}  // namespace
}  // namespace qv::native
