/*
 * Reads little-endian integers and stretches of bytes at offsets the caller works out, and appends
 * such integers to a buffer. The reader keeps no position, so reads can come in any order.
 */
#pragma once

#include <QByteArrayView>

#include <cstdint>

#include "codecs/codec_errors.h"

namespace qv {

// Bounds-checked reads from untrusted bytes; any read past the end throws RangeError.
class ByteReader {
 public:
  explicit ByteReader(QByteArrayView bytes) : _bytes(bytes) {}

  qsizetype size() const { return _bytes.size(); }

  void require(qsizetype offset, qsizetype count) const {
    // Subtracting from the size, rather than adding offset and count, can't overflow on a huge
    // count. With 10 bytes, offset 8 takes a count of 2 but not 3.
    if (offset < 0 || count < 0 || offset > _bytes.size() || count > _bytes.size() - offset) {
      throw RangeError("Read beyond the end of the message");
    }
  }

  uint8_t u8(qsizetype offset) const {
    require(offset, 1);
    return static_cast<uint8_t>(_bytes[offset]);
  }

  uint16_t u16le(qsizetype offset) const { return static_cast<uint16_t>(_le(offset, 2)); }
  uint32_t u32le(qsizetype offset) const { return static_cast<uint32_t>(_le(offset, 4)); }
  uint64_t u64le(qsizetype offset) const { return _le(offset, 8); }

  QByteArrayView view(qsizetype offset, qsizetype count) const {
    require(offset, count);
    return _bytes.sliced(offset, count);
  }

 private:
  uint64_t _le(qsizetype offset, int count) const {
    require(offset, count);
    uint64_t value = 0;
    for (int i = count - 1; i >= 0; --i) {
      // The last byte is the most significant: 34 12 gives 0x12, then 0x1234.
      value = (value << 8) | static_cast<uint8_t>(_bytes[offset + i]);
    }
    return value;
  }

  // Not owned: the bytes must outlive the reader and the views taken from it.
  QByteArrayView _bytes;
};

// Little-endian writes into a growing buffer.
inline void appendLe(QByteArray& out, uint64_t value, int count) {
  for (int i = 0; i < count; ++i) {
    out.append(static_cast<char>((value >> (8 * i)) & 0xFF));
  }
}

}  // namespace qv
