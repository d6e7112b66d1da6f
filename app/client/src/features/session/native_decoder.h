#pragma once

#include <QByteArray>
#include <QImage>
#include <QLibrary>

#include <QCoroTask>

#include <memory>
#include <optional>

namespace qv {

// H.264 decoding through libquorvan_native, loaded once per process from the executable's folder.
// The native decoder opens lazily on the first frame and is closed at the end of each session.
class NativeH264Decoder {
 public:
  // The shared instance, or null when the library cannot be loaded (tried again next call).
  static NativeH264Decoder* load();
  // Loads from an explicit path; for tests. Replaces nothing already shared.
  static std::unique_ptr<NativeH264Decoder> loadFrom(const QString& path);

  bool ensureOpen();
  // A picture, or nothing when the access unit produced none. Throws when a symbol is missing or
  // the library reports an impossible size.
  QCoro::Task<std::optional<QImage>> decode(QByteArray accessUnit);
  void dispose();
  bool isOpen() const { return _opened; }

  static QImage _toImage(const QByteArray& rgba, int width, int height);

 private:
  using OpenFn = int (*)();
  using DecodeFn = int (*)(const unsigned char*, int, unsigned char**, int*, int*);
  using CloseFn = void (*)();
  using FreeFn = void (*)(void*);

  explicit NativeH264Decoder(std::unique_ptr<QLibrary> library) : _library(std::move(library)) {}
  template <typename Fn>
  Fn resolve(Fn& slot, const char* name);

  std::unique_ptr<QLibrary> _library;
  OpenFn _open = nullptr;
  DecodeFn _decode = nullptr;
  CloseFn _close = nullptr;
  FreeFn _free = nullptr;
  bool _opened = false;
};

}  // namespace qv
