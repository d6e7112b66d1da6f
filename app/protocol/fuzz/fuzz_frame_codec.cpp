/*
 * Decodes arbitrary bytes as a screen frame, accepting FormatError and RangeError as refusals.
 */
#include <cstddef>
#include <cstdint>

#include "codecs/codec_errors.h"
#include "codecs/frame_codec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const QByteArray bytes(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
  try {
    const qv::ScreenFrame frame = qv::FrameCodecCodec::decode(bytes);
    size_t total = 0;
    for (const qv::DirtyRegion& r : frame.regions) {
      total += static_cast<size_t>(r.data().size());  // touch every view
    }
    // Regions that share bytes can exceed the input together though each fits alone: two of 60 out
    // of 100 bytes give 120.
    if (total > size) __builtin_trap();
  } catch (const qv::FormatError&) {
  } catch (const qv::RangeError&) {
  }
  return 0;
}
