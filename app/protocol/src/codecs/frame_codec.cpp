/*
 * Parses a binary screen frame, a 16-byte header followed by regions packed back to back, into a
 * ScreenFrame. The magic and codec byte are checked before the rest is read, and a failed check
 * leaves by exception, so the caller gets a whole frame or none. Region pixels are not copied out
 * here: each DirtyRegion gets the frame buffer with an offset and length.
 */
#include "codecs/frame_codec.h"

#include "codecs/byte_reader.h"

#include <algorithm>
#include <string>

namespace qv {

namespace {
constexpr uint8_t kFrameMagic = 0x51;
constexpr qsizetype kRegionHeaderSize = 12;
}  // namespace

ScreenFrame FrameCodecCodec::decode(const QByteArray& bytes) {
  const ByteReader in(bytes);
  if (in.u8(0) != kFrameMagic) {
    throw FormatError("Invalid frame magic byte");
  }
  const uint8_t codec = in.u8(1);
  if (codec > static_cast<uint8_t>(FrameCodec::jpeg)) {
    throw RangeError("Invalid frame codec " + std::to_string(codec));
  }

  ScreenFrame frame;
  frame.codec = static_cast<FrameCodec>(codec);
  frame.keyFrame = (in.u8(2) & 1) != 0;
  frame.width = in.u16le(8);
  frame.height = in.u16le(10);
  const int count = in.u16le(12);

  qsizetype cursor = 16;
  // Sized by what the input can hold, never by the count field alone.
  frame.regions.reserve(std::min<qsizetype>(count, std::max<qsizetype>(0, (in.size() - cursor) / kRegionHeaderSize)));
  for (int i = 0; i < count; ++i) {
    in.require(cursor, kRegionHeaderSize);
    const qsizetype length = in.u32le(cursor + 8);
    // DirtyRegion stores offset and length unchecked and slices by them later, so the data span
    // must be proved here. At cursor 16 with length 100, data starts at 28 and the next region at
    // 128.
    in.require(cursor + kRegionHeaderSize, length);
    frame.regions.append(DirtyRegion(in.u16le(cursor), in.u16le(cursor + 2), in.u16le(cursor + 4),
                                     in.u16le(cursor + 6), bytes, cursor + kRegionHeaderSize,
                                     length));
    cursor += kRegionHeaderSize + length;
  }
  return frame;
}

}  // namespace qv
