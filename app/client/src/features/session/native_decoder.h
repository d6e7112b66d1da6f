#pragma once

#include <QByteArray>
#include <QImage>
#include <QRegion>
#include <QSize>
#include <QString>
#include <QThreadPool>

#include <QCoroTask>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

namespace qv {

// H.264 decoding through libquorvan_native, loaded once per process from the executable's folder.
// Each instance is one decoder of its own (the live session, the recording player, a report being
// built), opened lazily on its first frame and closed at the end of each of its streams. Every
// call into a decoder runs on a worker thread of the instance's own, one after another in the
// order they were asked for, so the UI thread only receives finished pictures.
//
// A library without the handle exports has a single process-wide decoder: then every instance
// decodes through that one (on one shared worker, so calls never overlap), two streams at once
// disturb each other's pictures until their next key frames, and it is closed only when the last
// instance that opened it lets it go. A warning says so once.
class NativeH264Decoder {
 public:
  // The live session's instance, or null when the library cannot be loaded (tried again next
  // call). Other users take a decoder of their own with another().
  static NativeH264Decoder* load();
  // Loads from an explicit path; for tests. Replaces nothing already shared.
  static std::unique_ptr<NativeH264Decoder> loadFrom(const QString& path);
  // A decoder of its own over the same library.
  std::unique_ptr<NativeH264Decoder> another() const;
  // Waits for the decode that is running, then lets its decoder go.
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
  // conversion, no picture where the library can skip them. True when the unit made a picture.
  // Throws as decode().
  QCoro::Task<bool> advance(QByteArray accessUnit);

  // Closes the decoder once the decodes already asked for are done.
  void dispose();
  bool isOpen() const { return _opened.load(); }
  // False when the library has no handles and this instance shares the process-wide decoder.
  bool ownsDecoder() const;

  struct Library;

 private:
  struct Decoded {
    std::optional<Picture> picture;
    bool impossibleSize = false;
  };

  explicit NativeH264Decoder(std::shared_ptr<Library> library);
  void _requireDecoding() const;
  // On the worker.
  Decoded _decodeNow(const QByteArray& accessUnit);
  bool _advanceNow(const QByteArray& accessUnit);
  bool _openNow();
  void _closeNow();
  int _decodeInto(const QByteArray& unit, unsigned char* pixels, int64_t capacity, unsigned char** allocated,
                  int* w, int* h);
  std::optional<QRegion> _changesFrom(const QImage& picture);

  std::shared_ptr<Library> _library;
  QThreadPool* _worker;  // the instance's own, or the library's shared one
  std::unique_ptr<QThreadPool> _ownWorker;
  void* _handle = nullptr;  // worker only
  std::atomic<bool> _opened{false};
  // The size of the last picture, so the next one decodes straight into a recycled buffer.
  QSize _lastSize;  // worker only
  QImage _previous;  // worker only: the last picture, compared with the next
};

}  // namespace qv
