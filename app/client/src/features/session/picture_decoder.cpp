#include "features/session/picture_decoder.h"

#include <QBuffer>
#include <QImageReader>
#include <QThread>

#include <turbojpeg.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#ifdef _WIN32
#include <malloc.h>
#endif

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace qv {

namespace {

// 64-byte aligned blocks; Windows' C runtime has no aligned_alloc and frees them apart.
void* alignedAlloc(size_t bytes) {
#ifdef _WIN32
  return _aligned_malloc(bytes, 64);
#else
  return std::aligned_alloc(64, bytes);
#endif
}

void alignedFree(void* block) {
#ifdef _WIN32
  _aligned_free(block);
#else
  std::free(block);
#endif
}

struct TjDeleter {
  void operator()(void* handle) const { tjDestroy(handle); }
};

// One decompressor per pool thread; creating one per picture costs more than small tiles do.
tjhandle threadDecompressor() {
  thread_local std::unique_ptr<void, TjDeleter> handle(tjInitDecompress());
  return handle.get();
}

constexpr qsizetype kScratchBytes = 256 * 1024;

struct ScratchBuffer {
  struct Free {
    void operator()(unsigned char* p) const { alignedFree(p); }
  };
  std::unique_ptr<unsigned char, Free> data{
      static_cast<unsigned char*>(alignedAlloc(static_cast<size_t>(kScratchBytes)))};
};

ScratchBuffer& threadScratch() {
  thread_local ScratchBuffer scratch;
  return scratch;
}

// Copies past the cache: the destination is not read again soon, and skipping the
// read-for-ownership of cold memory is what makes this cheaper than decoding in place.
void streamCopy(unsigned char* dst, const unsigned char* src, qsizetype bytes) {
  qsizetype done = 0;
#if defined(__SSE2__)
  if (reinterpret_cast<uintptr_t>(dst) % 16 == 0) {
    auto* out = reinterpret_cast<__m128i*>(dst);
    const auto* in = reinterpret_cast<const __m128i*>(src);
    const qsizetype blocks = bytes / 64;
    for (qsizetype i = 0; i < blocks; ++i) {
      const __m128i a = _mm_load_si128(in + 4 * i);
      const __m128i b = _mm_load_si128(in + 4 * i + 1);
      const __m128i c = _mm_load_si128(in + 4 * i + 2);
      const __m128i d = _mm_load_si128(in + 4 * i + 3);
      _mm_stream_si128(out + 4 * i, a);
      _mm_stream_si128(out + 4 * i + 1, b);
      _mm_stream_si128(out + 4 * i + 2, c);
      _mm_stream_si128(out + 4 * i + 3, d);
    }
    _mm_sfence();
    done = blocks * 64;
  }
#endif
  std::memcpy(dst + done, src + done, static_cast<size_t>(bytes - done));
}

// Pixel buffers of small pictures are kept for reuse when their picture goes: a screen's changed
// regions come and go by the thousand, and fresh memory costs page faults on every one of them.
class PictureBuffers {
 public:
  static PictureBuffers& instance() {
    static PictureBuffers* const buffers = new PictureBuffers;  // outlives every picture
    return *buffers;
  }

  // Pixels start kHeader bytes into the block; the block's first bytes hold its size.
  static constexpr qsizetype kHeader = 64;

  unsigned char* take(qsizetype bytes) {
    {
      std::lock_guard lock(_mutex);
      auto it = _free.find(bytes);
      if (it != _free.end() && !it->second.empty()) {
        unsigned char* block = it->second.back();
        it->second.pop_back();
        (bytes > kMaxSmallBytes ? _screenBytes : _freeBytes) -= bytes;
        return block;
      }
    }
    auto* block = static_cast<unsigned char*>(
        alignedAlloc(static_cast<size_t>((kHeader + bytes + 63) / 64 * 64)));
    if (block) {
      std::memcpy(block, &bytes, sizeof bytes);
    }
    return block;
  }

  void give(unsigned char* block) {
    qsizetype bytes = 0;
    std::memcpy(&bytes, block, sizeof bytes);
    std::vector<unsigned char*> stale;
    {
      std::lock_guard lock(_mutex);
      if (bytes > kMaxSmallBytes) {
        // Whole screens: a few of the current size are kept (the one shown, the next ones being
        // decoded); those of another size belong to a screen that is gone.
        for (auto it = _free.begin(); it != _free.end();) {
          if (it->first > kMaxSmallBytes && it->first != bytes) {
            _screenBytes -= it->first * static_cast<qsizetype>(it->second.size());
            stale.insert(stale.end(), it->second.begin(), it->second.end());
            it = _free.erase(it);
          } else {
            ++it;
          }
        }
        std::vector<unsigned char*>& spare = _free[bytes];
        if (spare.size() < kMaxSpareScreens && _screenBytes + bytes <= kMaxScreenBytes) {
          spare.push_back(block);
          _screenBytes += bytes;
          block = nullptr;
        }
      } else if (_freeBytes + bytes <= kMaxFreeBytes) {
        _free[bytes].push_back(block);
        _freeBytes += bytes;
        block = nullptr;
      }
    }
    for (unsigned char* old : stale) {
      alignedFree(old);
    }
    alignedFree(block);
  }

  void releaseAll() {
    std::unordered_map<qsizetype, std::vector<unsigned char*>> spare;
    {
      std::lock_guard lock(_mutex);
      spare.swap(_free);
      _freeBytes = 0;
      _screenBytes = 0;
    }
    for (auto& [size, blocks] : spare) {
      for (unsigned char* block : blocks) {
        alignedFree(block);
      }
    }
  }

  static void cleanup(void* block) { instance().give(static_cast<unsigned char*>(block)); }

  // A picture over a block of its size, given back when the picture goes; null when memory is
  // short.
  QImage picture(int width, int height) {
    const qsizetype pitch = qsizetype{width} * 4;
    unsigned char* block = take(pitch * height);
    if (!block) {
      return {};
    }
    QImage image(block + kHeader, width, height, pitch, QImage::Format_RGB32, &cleanup, block);
    if (image.isNull()) {
      give(block);
    }
    return image;
  }

  // Blocks above this are whole screens rather than tiles.
  static constexpr qsizetype kMaxSmallBytes = 512 * 512 * 4;

 private:
  // As much as a busy frame's regions hold (4000 of 128 x 128 pixels).
  static constexpr qsizetype kMaxFreeBytes = qsizetype{4096} * 128 * 128 * 4;
  // The screens kept: three 4K ones fit, an 8K one is never kept.
  static constexpr size_t kMaxSpareScreens = 3;
  static constexpr qsizetype kMaxScreenBytes = qsizetype{128} * 1024 * 1024;
  std::mutex _mutex;
  std::unordered_map<qsizetype, std::vector<unsigned char*>> _free;
  qsizetype _freeBytes = 0;
  qsizetype _screenBytes = 0;
};

bool looksLikeJpeg(QByteArrayView b) {
  return b.size() > 3 && static_cast<uint8_t>(b[0]) == 0xFF && static_cast<uint8_t>(b[1]) == 0xD8 &&
         static_cast<uint8_t>(b[2]) == 0xFF;
}

QSize jpegSize(tjhandle tj, QByteArrayView bytes) {
  int width = 0, height = 0, subsampling = 0, colorspace = 0;
  if (tjDecompressHeader3(tj, reinterpret_cast<const unsigned char*>(bytes.data()),
                          static_cast<unsigned long>(bytes.size()), &width, &height, &subsampling,
                          &colorspace) != 0 ||
      width <= 0 || height <= 0) {
    return {};
  }
  return {width, height};
}

// The header is read first: pixels are allocated only for the size `expected` (or, without one,
// an allowed size).
QImage decodeJpeg(QByteArrayView bytes, std::optional<QSize> expected) {
  tjhandle tj = threadDecompressor();
  if (!tj) {
    return {};
  }
  const auto* src = reinterpret_cast<const unsigned char*>(bytes.data());
  const auto size = static_cast<unsigned long>(bytes.size());
  const QSize stated = jpegSize(tj, bytes);
  if (!stated.isValid() || (expected ? !pictureFits(stated, *expected) : !pictureSizeAllowed(stated.width(), stated.height()))) {
    return {};
  }
  const int width = stated.width();
  const int height = stated.height();
  // RGB32 is B, G, R, X in memory on little-endian machines: what TJPF_BGRX writes.
  const qsizetype pitch = qsizetype{width} * 4;
  const qsizetype total = pitch * height;
  ScratchBuffer& scratch = threadScratch();
  if (total <= kScratchBytes && scratch.data) {
    // Small pictures decode into a buffer that stays in cache and then stream into a recycled
    // one, which is read once more when it is drawn into the screen's picture.
    if (tjDecompress2(tj, src, size, scratch.data.get(), width, static_cast<int>(pitch), height,
                      TJPF_BGRX, 0) != 0 &&
        tjGetErrorCode(tj) == TJERR_FATAL) {
      return {};
    }
    QImage image = PictureBuffers::instance().picture(width, height);
    if (image.isNull()) {
      return {};
    }
    streamCopy(image.bits(), scratch.data.get(), total);
    return image;
  }
  // Larger pictures decode straight into a recycled buffer: its pages are already mapped.
  QImage image = recycledPicture(width, height);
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

// The Qt reader of `format` alone: with autodetection off, neither the bytes nor a missing
// plugin can make Qt pick another reader.
class FormatReader {
 public:
  FormatReader(const char* format, QByteArrayView bytes)
      // A read-only buffer over the bytes: fromData would copy them.
      : _raw(QByteArray::fromRawData(bytes.data(), bytes.size())), _buffer(&_raw) {
    _buffer.open(QIODevice::ReadOnly);
    _reader.setDevice(&_buffer);
    _reader.setFormat(format);
    _reader.setAutoDetectImageFormat(false);
    _reader.setDecideFormatFromContent(false);
  }

  // From the header; a reader that cannot state one does not decode.
  QSize size() { return _reader.size(); }

  QImage read(std::optional<QSize> expected) {
    const QSize stated = _reader.size();
    if (!stated.isValid() || (expected ? !pictureFits(stated, *expected) : !pictureSizeAllowed(stated.width(), stated.height()))) {
      return {};
    }
    QImage image;
    if (!_reader.read(&image) || image.size() != stated) {
      return {};
    }
    return image;
  }

 private:
  QByteArray _raw;
  QBuffer _buffer;
  QImageReader _reader;
};

// The Qt reader that a picture codec names; none for JPEG (libjpeg-turbo's) and H.264.
const char* qtFormatOf(FrameCodec codec) {
  switch (codec) {
    case FrameCodec::webp:
      return "webp";
    case FrameCodec::raw:
      return "png";
    case FrameCodec::jpeg:
    case FrameCodec::h264:
      break;
  }
  return nullptr;
}

QImage decodeChecked(FrameCodec codec, QByteArrayView bytes, std::optional<QSize> expected) {
  if (bytes.isEmpty() || (expected && !pictureSizeAllowed(expected->width(), expected->height()))) {
    return {};
  }
  QImage picture;
  if (codec == FrameCodec::jpeg) {
    picture = looksLikeJpeg(bytes) ? decodeJpeg(bytes, expected) : QImage();
  } else if (const char* format = qtFormatOf(codec)) {
    picture = FormatReader(format, bytes).read(expected);
  }
  return expected && !picture.isNull() ? fittedPicture(std::move(picture), *expected) : picture;
}

}  // namespace

bool pictureFits(QSize size, QSize place) {
  return !size.isEmpty() && size.width() <= place.width() && size.height() <= place.height();
}

QImage fittedPicture(QImage picture, QSize place) {
  if (picture.isNull() || !pictureFits(picture.size(), place)) {
    return {};
  }
  if (picture.size() == place) {
    return picture;
  }
  // A host that sends a region at a lower resolution: stretched into its place, as it was meant.
  return picture.scaled(place, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
}

bool pictureSizeAllowed(int64_t width, int64_t height) {
  return width >= 0 && height >= 0 && width <= kMaxPictureSide && height <= kMaxPictureSide &&
         width * height <= kMaxPicturePixels;
}

QSize pictureSize(FrameCodec codec, QByteArrayView bytes) {
  if (bytes.isEmpty()) {
    return {};
  }
  if (codec == FrameCodec::jpeg) {
    tjhandle tj = looksLikeJpeg(bytes) ? threadDecompressor() : nullptr;
    return tj ? jpegSize(tj, bytes) : QSize();
  }
  const char* format = qtFormatOf(codec);
  return format ? FormatReader(format, bytes).size() : QSize();
}

QImage decodePicture(FrameCodec codec, QByteArrayView bytes) { return decodeChecked(codec, bytes, std::nullopt); }

QImage decodePicture(FrameCodec codec, QByteArrayView bytes, QSize expected) {
  return decodeChecked(codec, bytes, expected);
}

QImage recycledPicture(int width, int height) {
  if (width <= 0 || height <= 0 || !pictureSizeAllowed(width, height)) {
    return {};
  }
  return PictureBuffers::instance().picture(width, height);
}

void releaseSparePictureBuffers() { PictureBuffers::instance().releaseAll(); }

// A band of rows at a time, from the first to the last differing chunk of its rows. A new whole
// picture (H.264, a key frame) mostly repeats the last one, and redrawing all of it costs far
// more than comparing.
QRegion pictureDifferences(const QImage& before, const QImage& after) {
  constexpr int kBandRows = 16;
  constexpr qsizetype kChunk = 256;
  const qsizetype rowBytes = (qsizetype{after.width()} * after.depth() + 7) / 8;
  const int bitsPerPixel = after.depth();
  std::vector<QRect> rects;
  for (int top = 0; top < after.height(); top += kBandRows) {
    const int bottom = std::min(after.height(), top + kBandRows);
    qsizetype first = rowBytes;  // of the band's differing bytes
    qsizetype end = 0;
    for (int y = top; y < bottom; ++y) {
      const uchar* a = before.constScanLine(y);
      const uchar* b = after.constScanLine(y);
      qsizetype left = 0;
      while (left < rowBytes && std::memcmp(a + left, b + left, static_cast<size_t>(std::min(kChunk, rowBytes - left))) == 0) {
        left += kChunk;
      }
      if (left >= rowBytes) {
        continue;
      }
      first = std::min(first, left);
      // From the right, only as far as this band is not known to reach already.
      qsizetype right = (rowBytes - 1) / kChunk * kChunk;
      while (right > left && right + kChunk > end &&
             std::memcmp(a + right, b + right, static_cast<size_t>(std::min(kChunk, rowBytes - right))) == 0) {
        right -= kChunk;
      }
      end = std::max(end, std::min(rowBytes, right + kChunk));
    }
    if (first < end) {
      const int x0 = static_cast<int>(first * 8 / bitsPerPixel);
      const int x1 = static_cast<int>(std::min<qsizetype>(after.width(), (end * 8 + bitsPerPixel - 1) / bitsPerPixel));
      rects.emplace_back(x0, top, x1 - x0, bottom - top);
    }
  }
  QRegion region;
  region.setRects(rects.data(), static_cast<int>(rects.size()));
  return region;
}


QThreadPool* pictureDecodingPool() {
  static QThreadPool* const pool = [] {
    // Never deleted: pool threads may still run at exit, and the process ends them anyway.
    auto* p = new QThreadPool;
    p->setExpiryTimeout(-1);
    p->setMaxThreadCount(std::max(1, QThread::idealThreadCount()));
    return p;
  }();
  return pool;
}

}  // namespace qv
