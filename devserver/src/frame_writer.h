#pragma once
// Writes screen frames as the host program does: a 16-byte header and regions of JPEG pictures,
// little-endian. The JPEG encoder is libjpeg-turbo.

#include <QByteArray>
#include <QImage>
#include <QList>
#include <QRect>

#include <optional>

#include "codecs/frame_codec.h"

namespace qv::devserver {

class JpegEncoder {
 public:
  JpegEncoder();
  ~JpegEncoder();
  JpegEncoder(const JpegEncoder&) = delete;
  JpegEncoder& operator=(const JpegEncoder&) = delete;

  // Encodes `area` of a Format_RGB32 image; nothing when the encoder fails.
  std::optional<QByteArray> encode(const QImage& image, const QRect& area, int quality);

 private:
  void* _handle;
};

struct FrameRegion {
  QRect rect;
  QByteArray data;
};

// Frame bytes: magic 0x51, codec, flags (bit 0 key frame), screen size, then the regions.
QByteArray writeFrame(int width, int height, FrameCodec codec, bool keyFrame,
                      const QList<FrameRegion>& regions);

// The 128-pixel tiles of `current` that differ from `previous` (same size and format), row by row.
QList<QRect> changedTiles(const QImage& previous, const QImage& current, int tileSize = 128);

}  // namespace qv::devserver
