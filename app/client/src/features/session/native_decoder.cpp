#include "features/session/native_decoder.h"

#include "features/session/picture_decoder.h"

#include <QCoreApplication>
#include <QDir>

#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

namespace qv {

namespace {

#ifdef Q_OS_WIN
constexpr const char* kLibraryName = "quorvan_native.dll";
#else
constexpr const char* kLibraryName = "libquorvan_native.so";
#endif

// Frees the native scratch allocations of one decode on every path.
struct NativeScratch {
  unsigned char* input = nullptr;
  unsigned char** output = nullptr;
  int* width = nullptr;
  int* height = nullptr;
  ~NativeScratch() {
    std::free(input);
    std::free(output);
    std::free(width);
    std::free(height);
  }
};

}  // namespace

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

bool NativeH264Decoder::ensureOpen() {
  if (!_opened) {
    _opened = resolve(_open, "qv_h264_dec_open")() == 0;
  }
  return _opened;
}

QCoro::Task<std::optional<QImage>> NativeH264Decoder::decode(QByteArray accessUnit) {
  if (!ensureOpen()) {
    co_return std::nullopt;
  }
  const DecodeFn decodeFn = resolve(_decode, "qv_h264_dec_decode");
  const FreeFn freeFn = resolve(_free, "qv_free");

  NativeScratch scratch;
  scratch.input = static_cast<unsigned char*>(std::calloc(std::max<qsizetype>(accessUnit.size(), 1), 1));
  scratch.output = static_cast<unsigned char**>(std::calloc(1, sizeof(unsigned char*)));
  scratch.width = static_cast<int*>(std::calloc(1, sizeof(int)));
  scratch.height = static_cast<int*>(std::calloc(1, sizeof(int)));
  if (!scratch.input || !scratch.output || !scratch.width || !scratch.height) {
    throw std::bad_alloc();
  }
  std::memcpy(scratch.input, accessUnit.constData(), static_cast<size_t>(accessUnit.size()));

  const int result = decodeFn(scratch.input, static_cast<int>(accessUnit.size()), scratch.output,
                              scratch.width, scratch.height);
  if (result != 0 || *scratch.output == nullptr) {
    co_return std::nullopt;
  }
  unsigned char* pixels = *scratch.output;
  const int w = *scratch.width;
  const int h = *scratch.height;
  const long long bytes = static_cast<long long>(w) * h * 4;
  if (w < 0 || h < 0 || bytes > (1LL << 31)) {
    freeFn(pixels);
    throw std::runtime_error("Native decoder reported an impossible picture size");
  }
  if (w == 0 || h == 0 || !pictureSizeAllowed(w, h)) {
    if (w != 0 && h != 0) {
      qWarning("H.264 picture of %d x %d dropped: beyond the largest picture", w, h);
    }
    freeFn(pixels);
    co_return std::nullopt;
  }
  // One copy into a picture the toolkit owns, so the native buffer goes back at once. A picture
  // the memory cannot hold is a dropped picture, not a crash.
  QImage picture(w, h, QImage::Format_RGBA8888);
  if (picture.isNull()) {
    qWarning("H.264 picture of %d x %d dropped: out of memory", w, h);
    freeFn(pixels);
    co_return std::nullopt;
  }
  for (int row = 0; row < h; ++row) {
    std::memcpy(picture.scanLine(row), pixels + static_cast<size_t>(row) * w * 4,
                static_cast<size_t>(w) * 4);
  }
  freeFn(pixels);
  co_return picture;
}

QImage NativeH264Decoder::_toImage(const QByteArray& rgba, int width, int height) {
  if (width <= 0 || height <= 0) {
    return {};
  }
  // Wraps the copy without another one, then detaches into an image that owns its pixels.
  QImage view(reinterpret_cast<const uchar*>(rgba.constData()), width, height, width * 4,
              QImage::Format_RGBA8888);
  return view.copy();
}

void NativeH264Decoder::dispose() {
  if (_opened) {
    resolve(_close, "qv_h264_dec_close")();
    _opened = false;
  }
}

}  // namespace qv
