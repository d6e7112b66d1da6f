#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QList>

#include <optional>

namespace qv {

enum class FrameCodec { raw = 0, webp = 1, h264 = 2, jpeg = 3 };

// One changed rectangle of a frame. Its data is a view into the frame's buffer; the region
// holds a share of that buffer, so the view can never outlive its bytes.
class DirtyRegion {
 public:
  DirtyRegion(int left, int top, int w, int h, QByteArray buffer, qsizetype offset, qsizetype length)
      : x(left), y(top), width(w), height(h), _buffer(std::move(buffer)), _offset(offset),
        _length(length) {}

  int x;
  int y;
  int width;
  int height;

  QByteArrayView data() const { return QByteArrayView(_buffer).sliced(_offset, _length); }

 private:
  QByteArray _buffer;
  qsizetype _offset;
  qsizetype _length;
};

struct ScreenFrame {
  int width = 0;
  int height = 0;
  FrameCodec codec = FrameCodec::raw;
  bool keyFrame = false;
  QList<DirtyRegion> regions;
};

class FrameCodecCodec {
 public:
  // Parses a whole frame or throws FormatError / RangeError; never yields a partial frame.
  static ScreenFrame decode(const QByteArray& bytes);
};

// Quick looks at raw frame bytes before parsing; neither checks the magic.
inline bool frameBytesAreKeyFrame(QByteArrayView bytes) {
  return bytes.size() > 2 && (static_cast<uint8_t>(bytes[2]) & 1) != 0;
}
// The codec byte, when it names a codec.
inline std::optional<FrameCodec> frameBytesCodec(QByteArrayView bytes) {
  if (bytes.size() < 2 || static_cast<uint8_t>(bytes[1]) > static_cast<uint8_t>(FrameCodec::jpeg)) {
    return std::nullopt;
  }
  return static_cast<FrameCodec>(static_cast<uint8_t>(bytes[1]));
}
inline bool frameBytesAreH264(QByteArrayView bytes) {
  return frameBytesCodec(bytes) == FrameCodec::h264;
}

}  // namespace qv
