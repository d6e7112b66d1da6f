/*
 * Turns pictures into the bytes of a screen frame. JpegEncoder compresses one rectangle of an
 * image, writeFrame packs already encoded regions behind a header, and changedTiles compares two
 * images to find the rectangles worth encoding. These pieces share no state: the caller carries
 * rectangles and encoded bytes from one to the next, and writeFrame copies region data without
 * looking inside, so it carries H.264 as well as JPEG.
 */
#include "frame_writer.h"

#include <turbojpeg.h>

#include <QtEndian>

#include <cstring>

namespace qv::devserver {

JpegEncoder::JpegEncoder() : _handle(tjInitCompress()) {}

JpegEncoder::~JpegEncoder() {
  if (_handle) tjDestroy(static_cast<tjhandle>(_handle));
}

std::optional<QByteArray> JpegEncoder::encode(const QImage& image, const QRect& area, int quality) {
  if (!_handle || image.format() != QImage::Format_RGB32) return std::nullopt;
  const QRect rect = area.intersected(image.rect());
  if (rect.isEmpty()) return std::nullopt;
  // Points at the area's first pixel inside the full image. Passing the image's own bytesPerLine
  // as pitch lets the encoder step over the pixels outside the area, so no cropped copy is needed.
  const uchar* origin = image.constBits() + rect.y() * image.bytesPerLine() + rect.x() * 4;
  unsigned char* jpeg = nullptr;
  unsigned long size = 0;
  // Format_RGB32 is 0xffRRGGBB per pixel: B, G, R, X in memory on little-endian machines.
  const int status = tjCompress2(static_cast<tjhandle>(_handle), origin, rect.width(),
                                 static_cast<int>(image.bytesPerLine()), rect.height(), TJPF_BGRX,
                                 &jpeg, &size, TJSAMP_420, quality, TJFLAG_FASTDCT);
  std::optional<QByteArray> result;
  if (status == 0)
    result = QByteArray(reinterpret_cast<const char*>(jpeg), static_cast<qsizetype>(size));
  // The encoder allocated this buffer, so it is freed here on success and failure alike; the
  // result already holds its own copy.
  tjFree(jpeg);
  return result;
}

QByteArray writeFrame(int width, int height, FrameCodec codec, bool keyFrame,
                      const QList<FrameRegion>& regions) {
  // Each region costs 12 bytes plus its data: regions of 100 and 50 bytes give 16 + 112 + 62 =
  // 190, the second starting at 128. Header bytes not written below stay zero from the fill.
  qsizetype total = 16;
  for (const auto& region : regions) total += 12 + region.data.size();
  QByteArray out(total, '\0');
  auto* p = reinterpret_cast<uchar*>(out.data());
  p[0] = 0x51;
  p[1] = static_cast<uchar>(codec);
  p[2] = keyFrame ? 1 : 0;
  // Sizes, positions and the region count are cut to 16 bits without a check, so callers must keep
  // them within 65535.
  qToLittleEndian<quint16>(static_cast<quint16>(width), p + 8);
  qToLittleEndian<quint16>(static_cast<quint16>(height), p + 10);
  qToLittleEndian<quint16>(static_cast<quint16>(regions.size()), p + 12);
  qsizetype at = 16;
  for (const auto& region : regions) {
    qToLittleEndian<quint16>(static_cast<quint16>(region.rect.x()), p + at);
    qToLittleEndian<quint16>(static_cast<quint16>(region.rect.y()), p + at + 2);
    qToLittleEndian<quint16>(static_cast<quint16>(region.rect.width()), p + at + 4);
    qToLittleEndian<quint16>(static_cast<quint16>(region.rect.height()), p + at + 6);
    qToLittleEndian<quint32>(static_cast<quint32>(region.data.size()), p + at + 8);
    std::memcpy(p + at + 12, region.data.constData(), static_cast<size_t>(region.data.size()));
    at += 12 + region.data.size();
  }
  return out;
}

QList<QRect> changedTiles(const QImage& previous, const QImage& current, int tileSize) {
  QList<QRect> tiles;
  if (previous.size() != current.size() || previous.format() != current.format()) {
    return {current.rect()};
  }
  const int bytesPerPixel = current.depth() / 8;
  for (int ty = 0; ty < current.height(); ty += tileSize) {
    const int h = std::min(tileSize, current.height() - ty);
    // Edge tiles shrink to fit: a width of 300 with 128-pixel tiles gives columns of 128, 128 and
    // 44.
    for (int tx = 0; tx < current.width(); tx += tileSize) {
      const int w = std::min(tileSize, current.width() - tx);
      const size_t rowBytes = static_cast<size_t>(w * bytesPerPixel);
      for (int y = ty; y < ty + h; ++y) {
        if (std::memcmp(previous.constScanLine(y) + tx * bytesPerPixel,
                        current.constScanLine(y) + tx * bytesPerPixel, rowBytes) != 0) {
          tiles.append(QRect(tx, ty, w, h));
          // One differing row is enough; stopping here also keeps a tile from being listed twice.
          break;
        }
      }
    }
  }
  return tiles;
}

}  // namespace qv::devserver
