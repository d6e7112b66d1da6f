#pragma once

#include <QByteArray>
#include <QImage>
#include <QLibrary>
#include <QRegion>
#include <QSize>
#include <QThreadPool>

#include <QCoroTask>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

namespace qv {

// H.264 decoding through libquorvan_native, loaded once per process from the executable's folder.
// The native decoder opens lazily on the first frame and is closed at the end of each session.
// Every call into the decoder runs on a worker thread of its own, one after another in the order
// they were asked for, so the UI thread only receives finished pictures.
class NativeH264Decoder {
 public:
  // The shared instance, or null when the library cannot be loaded (tried again next call).
  static NativeH264Decoder* load();
  // Loads from an explicit path; for tests. Replaces nothing already shared.
  static std::unique_ptr<NativeH264Decoder> loadFrom(const QString& path);
  // Waits for the decode that is running.
  ~NativeH264Decoder();

  // A decoded picture and where it differs from the one this decoder made before it (found on the
  // worker, so the UI thread need not compare); nothing there for the first picture, one of a new
  // size, or one after advance().
  struct Picture {
    QImage image;
    std::optional<QRegion> changed;
  };
  // A picture (Format_RGB32), or nothing when the access unit produced none. Throws when a symbol
  // is missing or the library reports an impossible size.
  QCoro::Task<std::optional<Picture>> decode(QByteArray accessUnit);
  // Decodes an access unit only to move the decoder on (a picture nobody will see): no
  // conversion, no picture. True when the unit made a picture. Throws as decode().
  QCoro::Task<bool> advance(QByteArray accessUnit);

  // Closes the decoder once the decodes already asked for are done.
  void dispose();
  bool isOpen() const { return _opened.load(); }

 private:
  using OpenFn = int (*)();
  using DecodeIntoFn = int (*)(const unsigned char*, int, unsigned char*, int64_t, unsigned char**, int*, int*);
  using AdvanceFn = int (*)(const unsigned char*, int);
  using CloseFn = void (*)();
  using FreeFn = void (*)(unsigned char*);

  struct Decoded {
    std::optional<Picture> picture;
    bool impossibleSize = false;
  };

  explicit NativeH264Decoder(std::unique_ptr<QLibrary> library);
  template <typename Fn>
  Fn resolve(Fn& slot, const char* name);
  // On the worker.
  Decoded _decodeNow(const QByteArray& accessUnit);
  bool _openNow();
  std::optional<QRegion> _changesFrom(const QImage& picture);

  std::unique_ptr<QLibrary> _library;
  OpenFn _open = nullptr;
  DecodeIntoFn _decodeInto = nullptr;
  AdvanceFn _advance = nullptr;
  CloseFn _close = nullptr;
  FreeFn _free = nullptr;
  std::atomic<bool> _opened{false};
  // The size of the last picture, so the next one decodes straight into a recycled buffer.
  QSize _lastSize;  // worker only
  QImage _previous;  // worker only: the last picture, compared with the next
  std::unique_ptr<QThreadPool> _worker;
};

}  // namespace qv
