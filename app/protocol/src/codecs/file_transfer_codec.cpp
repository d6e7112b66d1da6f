/*
 * Builds file messages and turns them into bytes and back. Each starts with a type byte and a
 * transfer id behind a 16-bit length; an offer adds direction, size and name, a chunk its sequence
 * number and data, and the other two types nothing. The encoder and the decoder each spell out
 * this layout, so a change to one needs the same change in the other.
 */
#include "codecs/file_transfer_codec.h"

#include <limits>

#include "codecs/byte_reader.h"

namespace qv {

FileMessage FileMessage::offer(FileDirection direction, const QString& fileName, int64_t fileSize,
                               const QString& transferId) {
  // Fields of the other types keep their defaults, so a decoded message compares equal to the one
  // that was encoded.
  FileMessage m(FileMessageType::offer, transferId);
  m._direction = direction;
  m._fileName = fileName;
  m._fileSize = fileSize;
  return m;
}

FileMessage FileMessage::chunk(const QString& transferId, uint32_t seq, const QByteArray& data) {
  FileMessage m(FileMessageType::chunk, transferId);
  m._seq = seq;
  m._data = data;
  return m;
}

FileMessage FileMessage::complete(const QString& transferId) {
  return FileMessage(FileMessageType::complete, transferId);
}

FileMessage FileMessage::cancel(const QString& transferId) {
  return FileMessage(FileMessageType::cancel, transferId);
}

namespace {

void appendText16(QByteArray& out, const QString& text) {
  const QByteArray utf8 = text.toUtf8();
  // The limit counts UTF-8 bytes, not characters: 40000 two-byte letters make 80000 bytes and are
  // refused.
  if (utf8.size() > std::numeric_limits<uint16_t>::max()) {
    throw RangeError("Text longer than 65535 bytes");
  }
  appendLe(out, static_cast<uint64_t>(utf8.size()), 2);
  out.append(utf8);
}

QString readText(const ByteReader& in, qsizetype offset, qsizetype length) {
  const QByteArrayView bytes = in.view(offset, length);
  // Checked before converting, because fromUtf8 would replace bad bytes with U+FFFD and so quietly
  // change an id or a name.
  if (!bytes.isValidUtf8()) {
    throw FormatError("Invalid UTF-8 text in file message");
  }
  return QString::fromUtf8(bytes);
}

}  // namespace

QByteArray FileTransferCodec::encode(const FileMessage& message) {
  QByteArray out;
  out.append(static_cast<char>(message.type()));
  appendText16(out, message.transferId());
  switch (message.type()) {
    case FileMessageType::offer:
      out.append(static_cast<char>(message.direction()));
      appendLe(out, static_cast<uint64_t>(message.fileSize()), 8);
      appendText16(out, message.fileName());
      break;
    case FileMessageType::chunk:
      if (static_cast<uint64_t>(message.data().size()) > std::numeric_limits<uint32_t>::max()) {
        throw RangeError("Chunk longer than 4 GiB");
      }
      out.reserve(out.size() + 8 + message.data().size());
      appendLe(out, message.seq(), 4);
      appendLe(out, static_cast<uint64_t>(message.data().size()), 4);
      out.append(message.data());
      break;
    case FileMessageType::complete:
    case FileMessageType::cancel:
      break;
  }
  return out;
}

FileMessage FileTransferCodec::decode(QByteArrayView bytes) {
  const ByteReader in(bytes);
  const uint8_t type = in.u8(0);
  // This check relies on cancel being the highest type and the values having no gaps.
  if (type > static_cast<uint8_t>(FileMessageType::cancel)) {
    throw RangeError("Invalid file message type " + std::to_string(type));
  }
  const qsizetype idLength = in.u16le(1);
  const QString transferId = readText(in, 3, idLength);
  // First byte after the id: a 5-byte id fills offsets 3 to 7, so the rest starts at 8.
  const qsizetype at = 3 + idLength;

  switch (static_cast<FileMessageType>(type)) {
    case FileMessageType::offer: {
      const uint8_t direction = in.u8(at);
      if (direction > static_cast<uint8_t>(FileDirection::toClient)) {
        throw RangeError("Invalid file direction " + std::to_string(direction));
      }
      const auto fileSize = static_cast<int64_t>(in.u64le(at + 1));
      // One byte of direction and eight of size come before the name's length, which puts its text
      // at at + 11.
      const qsizetype nameLength = in.u16le(at + 9);
      return FileMessage::offer(static_cast<FileDirection>(direction),
                                readText(in, at + 11, nameLength), fileSize, transferId);
    }
    case FileMessageType::chunk: {
      const uint32_t seq = in.u32le(at);
      const qsizetype dataLength = in.u32le(at + 4);
      // view() refuses a length beyond the input before toByteArray() copies, so a false claim of
      // 4 GB allocates nothing. The copy lets the message outlive the input.
      return FileMessage::chunk(transferId, seq, in.view(at + 8, dataLength).toByteArray());
    }
    case FileMessageType::complete:
      return FileMessage::complete(transferId);
    case FileMessageType::cancel:
      return FileMessage::cancel(transferId);
  }
  throw RangeError("Invalid file message type");
}

}  // namespace qv
