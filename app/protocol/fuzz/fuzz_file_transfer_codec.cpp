/*
 * Feeds arbitrary bytes to the file message decoder and accepts RangeError and FormatError as
 * refusals; an exception of another kind leaves the function and ends the run.
 */
#include <cstddef>
#include <cstdint>

#include "codecs/codec_errors.h"
#include "codecs/file_transfer_codec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const QByteArrayView bytes(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
  try {
    const qv::FileMessage m = qv::FileTransferCodec::decode(bytes);
    // What decodes must encode back to the same message.
    if (!(qv::FileTransferCodec::decode(qv::FileTransferCodec::encode(m)) == m)) __builtin_trap();
  } catch (const qv::FormatError&) {
  } catch (const qv::RangeError&) {
  }
  return 0;
}
