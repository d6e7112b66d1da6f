#include "features/session/native_decoder.h"

#include "features/session/picture_decoder.h"

#include <QCoreApplication>
#include <QDir>
#include <QLibrary>
#include <QtConcurrent>

#include <QCoroFuture>

#include <stdexcept>
#include <string>
#include <utility>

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

std::unique_ptr<QThreadPool> sequentialWorker() {
  // A decoder is sequential: one thread, the calls in the order they were asked for.
  auto worker = std::make_unique<QThreadPool>();
  worker->setMaxThreadCount(1);
  worker->setExpiryTimeout(-1);
  return worker;
}

}  // namespace

struct NativeH264Decoder::Library {
  using OpenFn = int (*)();
  using DecodeFn = int (*)(const unsigned char*, int, unsigned char**, int*, int*);
  using DecodeIntoFn = int (*)(const unsigned char*, int, unsigned char*, int64_t, unsigned char**, int*, int*);
  using AdvanceFn = int (*)(const unsigned char*, int);
  using CloseFn = void (*)();
  using FreeFn = void (*)(unsigned char*);
  using CreateFn = void* (*)();
  using DecodeIntoHFn = int (*)(void*, const unsigned char*, int, unsigned char*, int64_t, unsigned char**, int*,
                                int*);
  using AdvanceHFn = int (*)(void*, const unsigned char*, int);
  using CloseHFn = void (*)(void*);

  std::unique_ptr<QLibrary> library;
  OpenFn open = nullptr;
  DecodeFn decode = nullptr;
  DecodeIntoFn decodeInto = nullptr;
  AdvanceFn advance = nullptr;
  CloseFn close = nullptr;
  FreeFn free = nullptr;
  CreateFn create = nullptr;
  DecodeIntoHFn decodeIntoH = nullptr;
  AdvanceHFn advanceH = nullptr;
  CloseHFn closeH = nullptr;
  // Without handles: the one worker every instance calls the process-wide decoder on, and how
  // many instances have it open (on that worker only).
  std::unique_ptr<QThreadPool> sharedWorker;
  int sharedUsers = 0;

  bool handles() const { return create && decodeIntoH && advanceH && closeH; }

  template <typename Fn>
  void resolve(Fn& slot, const char* name) {
    slot = reinterpret_cast<Fn>(library->resolve(name));
  }
};

NativeH264Decoder::NativeH264Decoder(std::shared_ptr<Library> library) : _library(std::move(library)) {
  if (_library->handles()) {
    _ownWorker = sequentialWorker();
    _worker = _ownWorker.get();
  } else {
    _worker = _library->sharedWorker.get();
  }
}

NativeH264Decoder::~NativeH264Decoder() {
  _worker->start([this] { _closeNow(); });
  // The shared worker may run other instances' jobs too; waiting for them costs a moment only.
  _worker->waitForDone();
}

std::unique_ptr<NativeH264Decoder> NativeH264Decoder::loadFrom(const QString& path) {
  auto library = std::make_shared<Library>();
  library->library = std::make_unique<QLibrary>(path);
  if (!library->library->load()) {
    return nullptr;
  }
  library->resolve(library->open, "qv_h264_dec_open");
  library->resolve(library->decode, "qv_h264_dec_decode");
  library->resolve(library->decodeInto, "qv_h264_dec_decode_into");
  library->resolve(library->advance, "qv_h264_dec_advance");
  library->resolve(library->close, "qv_h264_dec_close");
  library->resolve(library->free, "qv_free");
  library->resolve(library->create, "qv_h264_dec_create");
  library->resolve(library->decodeIntoH, "qv_h264_dec_decode_into_h");
  library->resolve(library->advanceH, "qv_h264_dec_advance_h");
  library->resolve(library->closeH, "qv_h264_dec_close_h");
  if (!library->handles()) {
    qWarning("Native library has no H.264 decoder handles: the live session, the player and reports share one "
             "decoder");
    library->sharedWorker = sequentialWorker();
  }
  return std::unique_ptr<NativeH264Decoder>(new NativeH264Decoder(std::move(library)));
}

std::unique_ptr<NativeH264Decoder> NativeH264Decoder::another() const {
  return std::unique_ptr<NativeH264Decoder>(new NativeH264Decoder(_library));
}

NativeH264Decoder* NativeH264Decoder::load() {
  static std::unique_ptr<NativeH264Decoder> live;
  if (!live) {
    live = loadFrom(QDir(QCoreApplication::applicationDirPath()).filePath(kLibraryName));
  }
  return live.get();
}

bool NativeH264Decoder::ownsDecoder() const { return _library->handles(); }

void NativeH264Decoder::_requireDecoding() const {
  // Checked here, so a missing symbol throws to the caller and the worker never does.
  const Library& l = *_library;
  if (l.handles()) {
    return;
  }
  const char* missing = !l.open ? "qv_h264_dec_open"
                        : !l.close ? "qv_h264_dec_close"
                        : !l.free ? "qv_free"
                        : (!l.decodeInto && !l.decode) ? "qv_h264_dec_decode"
                                                       : nullptr;
  if (missing) {
    throw std::runtime_error(std::string("Native library lacks ") + missing);
  }
}

QCoro::Task<std::optional<NativeH264Decoder::Picture>> NativeH264Decoder::decode(QByteArray accessUnit) {
  _requireDecoding();
  // The destructor waits for the worker, so the job may use this object; nothing below the
  // suspension does.
  QFuture<Decoded> decoding =
      QtConcurrent::run(_worker, [this, unit = std::move(accessUnit)] { return _decodeNow(unit); });
  Decoded decoded = co_await decoding;
  if (decoded.impossibleSize) {
    throw std::runtime_error("Native decoder reported an impossible picture size");
  }
  co_return std::move(decoded.picture);
}

QCoro::Task<bool> NativeH264Decoder::advance(QByteArray accessUnit) {
  _requireDecoding();
  QFuture<bool> decoding =
      QtConcurrent::run(_worker, [this, unit = std::move(accessUnit)] { return _advanceNow(unit); });
  co_return co_await decoding;
}

bool NativeH264Decoder::_openNow() {
  if (_opened.load()) {
    return true;
  }
  Library& l = *_library;
  if (l.handles()) {
    _handle = l.create();
    _opened = _handle != nullptr;
  } else if (l.sharedUsers > 0 || l.open() == 0) {
    ++l.sharedUsers;
    _opened = true;
  }
  return _opened.load();
}

void NativeH264Decoder::_closeNow() {
  if (_opened.load()) {
    Library& l = *_library;
    if (l.handles()) {
      l.closeH(_handle);
      _handle = nullptr;
    } else if (--l.sharedUsers == 0) {
      l.close();
    }
  }
  _opened = false;
  _previous = QImage();
  _lastSize = QSize();
}

int NativeH264Decoder::_decodeInto(const QByteArray& unit, unsigned char* pixels, int64_t capacity,
                                   unsigned char** allocated, int* w, int* h) {
  const Library& l = *_library;
  const auto* data = reinterpret_cast<const unsigned char*>(unit.constData());
  const int length = static_cast<int>(unit.size());
  if (l.handles()) {
    return l.decodeIntoH(_handle, data, length, pixels, capacity, allocated, w, h);
  }
  if (l.decodeInto) {
    return l.decodeInto(data, length, pixels, capacity, allocated, w, h);
  }
  // The base decode hands out R, G, B, A in a buffer of its own: turned into B, G, R, X here, in
  // place, so the picture is the same as the one the addition writes.
  unsigned char* rgba = nullptr;
  const int result = l.decode(data, length, &rgba, w, h);
  if (result == 0 && rgba != nullptr && *w > 0 && *h > 0 && int64_t{*w} * *h <= (int64_t{1} << 29)) {
    const int64_t bytes = int64_t{*w} * *h * 4;
    for (int64_t i = 0; i < bytes; i += 4) {
      std::swap(rgba[i], rgba[i + 2]);
    }
  }
  *allocated = rgba;
  return result;
}

bool NativeH264Decoder::_advanceNow(const QByteArray& unit) {
  // The next picture follows one nobody saw: its changes are not known.
  _previous = QImage();
  if (!_openNow()) {
    return false;
  }
  const Library& l = *_library;
  const auto* data = reinterpret_cast<const unsigned char*>(unit.constData());
  const int length = static_cast<int>(unit.size());
  if (l.handles()) {
    return l.advanceH(_handle, data, length) == 0;
  }
  if (l.advance) {
    return l.advance(data, length) == 0;
  }
  // No way to skip the picture: decode it and drop it.
  unsigned char* rgba = nullptr;
  const int result = l.decode(data, length, &rgba, nullptr, nullptr);
  l.free(rgba);
  return result == 0;
}

NativeH264Decoder::Decoded NativeH264Decoder::_decodeNow(const QByteArray& accessUnit) {
  if (!_openNow()) {
    return {};
  }
  const Library& l = *_library;
  // The next picture is most likely as large as the last one: it goes straight into a recycled
  // buffer of that size, which becomes the picture without a copy.
  QImage target = _lastSize.isValid() ? recycledPicture(_lastSize.width(), _lastSize.height()) : QImage();
  unsigned char* allocated = nullptr;
  int w = 0;
  int h = 0;
  const int result = _decodeInto(accessUnit, target.isNull() ? nullptr : target.bits(),
                                 target.isNull() ? 0 : target.sizeInBytes(), &allocated, &w, &h);
  if (result != 0) {
    l.free(allocated);
    return {};
  }
  if (w < 0 || h < 0 || int64_t{w} * h * 4 > (int64_t{1} << 31)) {
    l.free(allocated);
    return {std::nullopt, true};
  }
  if (w == 0 || h == 0 || !pictureSizeAllowed(w, h)) {
    if (w != 0 && h != 0) {
      qWarning("H.264 picture of %d x %d dropped: beyond the largest picture", w, h);
    }
    l.free(allocated);
    return {};
  }
  _lastSize = QSize(w, h);
  QImage picture;
  if (allocated != nullptr) {
    // A first picture, a new size or the base decode: the library's own buffer becomes the
    // picture.
    auto* block = new NativePixels{l.free, allocated};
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
  _worker->start([this] { _closeNow(); });
}

}  // namespace qv
