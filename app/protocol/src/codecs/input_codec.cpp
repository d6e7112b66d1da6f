/*
 * Packs one input event into a fixed 16-byte little-endian message. Bytes no field fills, such as
 * 2 and 3, stay zero from the initial fill.
 */
#include "codecs/input_codec.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace qv {

namespace {

uint16_t encodeCoordinate(double value) {
  // NaN has no position; treat it as the origin rather than an undefined conversion.
  if (std::isnan(value)) {
    return 0;
  }
  // Clamping first keeps the result within 16 bits: 0.5 gives 32767.5, rounded to 32768, and 1.7
  // gives 65535.
  return static_cast<uint16_t>(std::lround(std::clamp(value, 0.0, 1.0) * 65535.0));
}

void put16(QByteArray& out, int offset, uint16_t value) {
  out[offset] = static_cast<char>(value & 0xFF);
  out[offset + 1] = static_cast<char>(value >> 8);
}

}  // namespace

QByteArray InputCodec::encode(const InputEvent& event) {
  QByteArray out(kMessageSize, '\0');
  out[0] = static_cast<char>(event.type);
  out[1] = static_cast<char>(event.button);
  put16(out, 4, encodeCoordinate(event.x));
  put16(out, 6, encodeCoordinate(event.y));
  const int wheel = std::clamp(event.wheelDelta, -32768, 32767);
  // Two's complement carries the sign: -120 becomes 0xFF88, stored as 88 FF.
  put16(out, 8, static_cast<uint16_t>(static_cast<int16_t>(wheel)));
  put16(out, 10, static_cast<uint16_t>(static_cast<unsigned>(event.keyCode) & 0xFFFF));
  return out;
}

}  // namespace qv
