/*
 * Checks that an input event is encoded into 16 fixed bytes. Positions given as fractions of the
 * screen become 16-bit numbers, the wheel is a signed 16-bit number and the key an unsigned one. A
 * table runs the encoder over ordinary and out-of-range events and reads the fields back with two
 * small helpers. A last test looks at single bytes to fix the little-endian order without those
 * helpers.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "codecs/input_codec.h"

using namespace qv;

namespace {
int u16(const QByteArray& b, int at) {
  // Plain char may be signed, so without the casts a byte from 0x80 up would spread its sign over
  // the upper bits.
  return static_cast<uint8_t>(b[at]) | (static_cast<uint8_t>(b[at + 1]) << 8);
}
int s16(const QByteArray& b, int at) { return static_cast<int16_t>(u16(b, at)); }
}  // namespace

TEST(InputCodec, EncodesTableOfEvents) {
  struct Case {
    const char* name;
    InputEvent event;
    int type, button, x, y, wheel, key;
  };
  // Positions are scaled by 65535 and rounded: 0.5 gives 32767.5, so 32768. NaN is expected to
  // give 0, and a key above 16 bits keeps its low half, 0x1F600 becoming 0xF600.
  const Case cases[] = {
      {"move", {InputType::mouseMove, 0.5, 0.25}, 0, 0, 32768, 16384, 0, 0},
      {"clamped high and low", {InputType::mouseMove, 1.2, -0.1}, 0, 0, 65535, 0, 0, 0},
      {"edges", {InputType::mouseMove, 0.0, 1.0}, 0, 0, 0, 65535, 0, 0},
      {"not a number", {InputType::mouseMove, NAN, 0.5}, 0, 0, 0, 32768, 0, 0},
      {"right press", {InputType::mouseDown, 0.1, 0.1, MouseButton::right}, 1, 1, 6554, 6554, 0, 0},
      {"middle release", {InputType::mouseUp, 0, 0, MouseButton::middle}, 2, 2, 0, 0, 0, 0},
      {"wheel", {InputType::mouseWheel, 0, 0, MouseButton::left, 120}, 3, 0, 0, 0, 120, 0},
      {"wheel clamped", {InputType::mouseWheel, 0, 0, MouseButton::left, -40000}, 3, 0, 0, 0, -32768, 0},
      {"wheel clamped up", {InputType::mouseWheel, 0, 0, MouseButton::left, 40000}, 3, 0, 0, 0, 32767, 0},
      {"key down", {InputType::keyDown, 0, 0, MouseButton::left, 0, 0x74}, 4, 0, 0, 0, 0, 0x74},
      {"key up", {InputType::keyUp, 0, 0, MouseButton::left, 0, 0x10}, 5, 0, 0, 0, 0, 0x10},
      {"persian char", {InputType::keyChar, 0, 0, MouseButton::left, 0, 0x0628}, 6, 0, 0, 0, 0, 0x0628},
      {"code point above 16 bits", {InputType::keyChar, 0, 0, MouseButton::left, 0, 0x1F600}, 6, 0, 0, 0, 0, 0xF600},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const QByteArray b = InputCodec::encode(c.event);
    ASSERT_EQ(b.size(), 16);
    EXPECT_EQ(b[0], c.type);
    EXPECT_EQ(b[1], c.button);
    EXPECT_EQ(u16(b, 4), c.x);
    EXPECT_EQ(u16(b, 6), c.y);
    EXPECT_EQ(s16(b, 8), c.wheel);
    EXPECT_EQ(u16(b, 10), c.key);
    // The bytes that belong to no field must be written as zeros.
    for (int i : {2, 3, 12, 13, 14, 15}) EXPECT_EQ(b[i], 0) << "byte " << i;
  }
}

TEST(InputCodec, WritesLittleEndianBytes) {
  const QByteArray b = InputCodec::encode({InputType::keyChar, 0, 0, MouseButton::left, 0, 0x0628});
  EXPECT_EQ(uint8_t(b[10]), 0x28);
  EXPECT_EQ(uint8_t(b[11]), 0x06);
  const QByteArray w = InputCodec::encode({InputType::mouseWheel, 0, 0, MouseButton::left, 120});
  EXPECT_EQ(uint8_t(w[8]), 0x78);
  EXPECT_EQ(uint8_t(w[9]), 0x00);
}
