/*
 * Decodes arbitrary bytes as a clipboard message and traps unless encoding and decoding the result
 * again gives an equal value; a RangeError counts as a proper refusal.
 */
#include <cstddef>
#include <cstdint>

#include "codecs/clipboard_codec.h"
#include "codecs/codec_errors.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const QByteArrayView bytes(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
  try {
    const qv::ClipboardData d = qv::ClipboardCodec::decode(bytes);
    if (!(qv::ClipboardCodec::decode(qv::ClipboardCodec::encode(d)) == d)) __builtin_trap();
  } catch (const qv::RangeError&) {
  }
  return 0;
}
