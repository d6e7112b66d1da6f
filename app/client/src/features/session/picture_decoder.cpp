#include "features/session/picture_decoder.h"

#include <QBuffer>
#include <QImageReader>

#include <turbojpeg.h>

#include <memory>

namespace qv {

namespace {

struct TjDeleter {
  void operator()(void* handle) const { tjDestroy(handle); }
};

// One decompressor per pool thread; creating one per picture costs more than small tiles do.
tjhandle threadDecompressor() {
  thread_local std::unique_ptr<void, TjDeleter> handle(tjInitDecompress());
  return handle.get();
}

bool looksLikeJpeg(QByteArrayView b) {
  return b.size() > 3 && static_cast<uint8_t>(b[0]) == 0xFF && static_cast<uint8_t>(b[1]) == 0xD8 &&
         static_cast<uint8_t>(b[2]) == 0xFF;
}

QImage decodeJpeg(QByteArrayView bytes) {
  tjhandle tj = threadDecompressor();
  if (!tj) {
    return {};
  }
  const auto* src = reinterpret_cast<const unsigned char*>(bytes.data());
  const auto size = static_cast<unsigned long>(bytes.size());
  int width = 0, height = 0, subsampling = 0, colorspace = 0;
  if (tjDecompressHeader3(tj, src, size, &width, &height, &subsampling, &colorspace) != 0 ||
      width <= 0 || height <= 0) {
    return {};
  }
  // RGB32 is B, G, R, X in memory on little-endian machines: what TJPF_BGRX writes.
  QImage image(width, height, QImage::Format_RGB32);
  if (image.isNull()) {
    return {};
  }
  if (tjDecompress2(tj, src, size, image.bits(), width, static_cast<int>(image.bytesPerLine()),
                    height, TJPF_BGRX, 0) != 0 &&
      tjGetErrorCode(tj) == TJERR_FATAL) {
    return {};
  }
  return image;
}

}  // namespace

QImage decodePicture(QByteArrayView bytes) {
  if (bytes.isEmpty()) {
    return {};
  }
  if (looksLikeJpeg(bytes)) {
    QImage image = decodeJpeg(bytes);
    if (!image.isNull()) {
      return image;
    }
  }
  // fromData would copy; a read-only buffer over the bytes does not.
  QByteArray raw = QByteArray::fromRawData(bytes.data(), bytes.size());
  QBuffer buffer(&raw);
  buffer.open(QIODevice::ReadOnly);
  QImageReader reader(&buffer);
  QImage image;
  if (!reader.read(&image)) {
    return {};
  }
  return image;
}

}  // namespace qv
