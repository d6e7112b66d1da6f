/*
 * Writes and reads a clipboard message as one type byte followed by UTF-8 text that runs to the
 * end, with no length field.
 */
#include "codecs/clipboard_codec.h"

#include <string>

#include "codecs/codec_errors.h"

namespace qv {

QByteArray ClipboardCodec::encode(const ClipboardData& data) {
  const QByteArray utf8 = data.text.toUtf8();
  QByteArray out;
  out.reserve(1 + utf8.size());
  out.append(static_cast<char>(data.type));
  out.append(utf8);
  return out;
}

ClipboardData ClipboardCodec::decode(QByteArrayView bytes) {
  if (bytes.isEmpty()) {
    // An empty message means empty text and is no error; encoding it again gives a single zero
    // byte.
    return {};
  }
  const auto type = static_cast<uint8_t>(bytes[0]);
  if (type != static_cast<uint8_t>(ClipboardContentType::text)) {
    throw RangeError("Unknown clipboard content type " + std::to_string(type));
  }
  return {ClipboardContentType::text, QString::fromUtf8(bytes.sliced(1))};
}

}  // namespace qv
