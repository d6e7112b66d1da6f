#include "features/session/native_decoder.h"

#include "features/session/picture_decoder.h"

#include <QCoreApplication>
#include <QDir>
#include <QtConcurrent>

#include <QCoroFuture>

#include <stdexcept>
#include <string>

namespace qv {

namespace {

#ifdef Q_OS_WIN
constexpr const char* kLibraryName = "quorvan_native.dll";
#else
constexpr const char* kLibraryName = "libquorvan_native.so";
#endif

// A picture the native library allocated, given back to it when the picture goes.
struct NativePixels {
  void (*free)(unsigned char*);
  unsigned char* pixels;

  static void release(void* info) {
    auto* block = static_cast<NativePixels*>(info);
    block->free(block->pixels);
    delete block;
  }
};

}  // namespace

NativeH264Decoder::NativeH264Decoder(std::unique_ptr<QLibrary> library)
    : _library(std::move(library)), _worker(std::make_unique<QThreadPool>()) {
  // The decoder is sequential: one thread, the calls in the order they were asked for.
  _worker->setMaxThreadCount(1);
  _worker->setExpiryTimeout(-1);
}

NativeH264Decoder::~NativeH264Decoder() { _worker->waitForDone(); }

std::unique_ptr<NativeH264Decoder> NativeH264Decoder::loadFrom(const QString& path) {
  auto library = std::make_unique<QLibrary>(path);
  if (!library->load()) {
    return nullptr;
  }
  return std::unique_ptr<NativeH264Decoder>(new NativeH264Decoder(std::move(library)));
}

NativeH264Decoder* NativeH264Decoder::load() {
  static std::unique_ptr<NativeH264Decoder> shared;
  if (!shared) {
    shared = loadFrom(QDir(QCoreApplication::applicationDirPath()).filePath(kLibraryName));
  }
  return shared.get();
}

template <typename Fn>
Fn NativeH264Decoder::resolve(Fn& slot, const char* name) {
  if (!slot) {
    slot = reinterpret_cast<Fn>(_library->resolve(name));
    if (!slot) {
      throw std::runtime_error(std::string("Native library lacks ") + name);
    }
  }
  return slot;
}

QCoro::Task<std::optional<NativeH264Decoder::Picture>> NativeH264Decoder::decode(QByteArray accessUnit) {
  // Resolved here, so a missing symbol throws to the caller and the worker never does.
  resolve(_open, "qv_h264_dec_open");
  resolve(_decodeInto, "qv_h264_dec_decode_into");
  resolve(_free, "qv_free");
  resolve(_close, "qv_h264_dec_close");
  // The destructor waits for the worker, so the job may use this object; nothing below the
  // suspension does.
  QFuture<Decoded> decoding =
      QtConcurrent::run(_worker.get(), [this, unit = std::move(accessUnit)] { return _decodeNow(unit); });
  Decoded decoded = co_await decoding;
  if (decoded.impossibleSize) {
    throw std::runtime_error("Native decoder reported an impossible picture size");
  }
  co_return std::move(decoded.picture);
}

QCoro::Task<bool> NativeH264Decoder::advance(QByteArray accessUnit) {
  resolve(_open, "qv_h264_dec_open");
  resolve(_advance, "qv_h264_dec_advance");
  resolve(_close, "qv_h264_dec_close");
  QFuture<bool> decoding = QtConcurrent::run(_worker.get(), [this, unit = std::move(accessUnit)] {
    // The next picture follows one nobody saw: its changes are not known.
    _previous = QImage();
    return _openNow() &&
           _advance(reinterpret_cast<const unsigned char*>(unit.constData()), static_cast<int>(unit.size())) == 0;
  });
  co_return co_await decoding;
}

bool NativeH264Decoder::_openNow() {
  if (!_opened.load()) {
    _opened = _open() == 0;
  }
  return _opened.load();
}

NativeH264Decoder::Decoded NativeH264Decoder::_decodeNow(const QByteArray& accessUnit) {
  if (!_openNow()) {
    return {};
  }
  // The next picture is most likely as large as the last one: it goes straight into a recycled
  // buffer of that size, which becomes the picture without a copy.
  QImage target = _lastSize.isValid() ? recycledPicture(_lastSize.width(), _lastSize.height()) : QImage();
  unsigned char* allocated = nullptr;
  int w = 0;
  int h = 0;
  const int result =
      _decodeInto(reinterpret_cast<const unsigned char*>(accessUnit.constData()), static_cast<int>(accessUnit.size()),
                  target.isNull() ? nullptr : target.bits(), target.isNull() ? 0 : target.sizeInBytes(), &allocated,
                  &w, &h);
  if (result != 0) {
    _free(allocated);
    return {};
  }
  if (w < 0 || h < 0 || int64_t{w} * h * 4 > (int64_t{1} << 31)) {
    _free(allocated);
    return {std::nullopt, true};
  }
  if (w == 0 || h == 0 || !pictureSizeAllowed(w, h)) {
    if (w != 0 && h != 0) {
      qWarning("H.264 picture of %d x %d dropped: beyond the largest picture", w, h);
    }
    _free(allocated);
    return {};
  }
  _lastSize = QSize(w, h);
  QImage picture;
  if (allocated != nullptr) {
    // A first picture or a new size: the library's own buffer becomes the picture.
    auto* block = new NativePixels{_free, allocated};
    picture = QImage(allocated, w, h, w * 4, QImage::Format_RGB32, &NativePixels::release, block);
    if (picture.isNull()) {
      NativePixels::release(block);
      return {};
    }
  } else if (target.size() == QSize(w, h)) {
    picture = std::move(target);
  } else {
    // A smaller picture in the larger buffer: rows of its own width, copied once.
    picture = QImage(target.constBits(), w, h, w * 4, QImage::Format_RGB32).copy();
  }
  std::optional<QRegion> changed = _changesFrom(picture);
  return {Picture{std::move(picture), std::move(changed)}};
}

std::optional<QRegion> NativeH264Decoder::_changesFrom(const QImage& picture) {
  std::optional<QRegion> changes;
  if (!_previous.isNull() && _previous.size() == picture.size() && _previous.format() == picture.format()) {
    changes = pictureDifferences(_previous, picture);
  }
  _previous = picture;
  return changes;
}

void NativeH264Decoder::dispose() {
  // After the decodes already queued, so none of them finds its decoder gone mid-way.
  _worker->start([this] {
    if (_opened.load() && _close) {
      _close();
    }
    _opened = false;
    _previous = QImage();
  });
}

}  // namespace qv
