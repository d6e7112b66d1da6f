#pragma once
// A real X display as the simulated hosts' screen: captured, encoded and driven through
// libquorvan_native, the library a host program uses.
//
// The library keeps one process-wide state (display connection, diff reference, H.264 encoder)
// and takes one call at a time, so a process has at most one source and calls it from the main
// thread only. Hosts that share it are told apart by a consumer pointer. Tiles: the library's
// reference image is the screen as of the last captured change (a generation); a consumer whose
// picture shows that generation gets plain differences, any other a whole frame. H.264: the
// encoder's stream belongs to its last consumer; another one (or another monitor) starts with a
// key frame.
//
// When to capture: on X damage (the DAMAGE extension reports what was drawn; an unchanged screen
// is never grabbed) or by polling (every tick grabs and compares the whole screen). Damage falls
// back to polling while the extension or its connection is missing.

#include <QByteArray>
#include <QSize>
#include <QString>

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>

#include "codecs/input_codec.h"

namespace qv::devserver {

// Which picture stream a host sends from a real display.
enum class DisplayCodec {
  byQuality,  // "Auto" streams H.264, the named qualities JPEG tiles
  jpeg,
  h264,
};

enum class CaptureTrigger { damage, poll };

class DamageWatch;

class DisplaySource {
 public:
  // Opens `displayName` (":N") for the library: DISPLAY is set in this process before the
  // library starts, which is harmless because the server opens no windows of its own. Null with
  // `error` set when the display cannot be used or a source is already open.
  static std::unique_ptr<DisplaySource> open(const QString& displayName, QString* error,
                                             CaptureTrigger trigger = CaptureTrigger::damage);
  ~DisplaySource();
  DisplaySource(const DisplaySource&) = delete;
  DisplaySource& operator=(const DisplaySource&) = delete;

  const QString& name() const { return _name; }
  CaptureTrigger trigger() const { return _trigger; }
  // Whether damage is being watched now (false when polling, by choice or as the fallback).
  bool watchingDamage() const { return _damage != nullptr; }
  // Whether a capture for `consumer` could show something its picture lacks: always when
  // polling; on damage, when the display was drawn on since its last capture.
  bool changedFor(const void* consumer);
  // Grabs made through the library so far (each capture call is one).
  quint64 grabs() const { return _grabs; }
  int monitorCount() const;
  QSize screenSize(int monitor);

  struct Capture {
    enum class Status { frame, unchanged, failed };
    Status status = Status::failed;
    QByteArray frame;  // a screen frame, ready to send
    bool keyFrame = false;
    int code = 0;  // the library's result when it failed
  };
  // Changed JPEG tiles (a whole key frame when `force` or when the reference is not this
  // consumer's), as a screen frame. An unchanged screen gives `unchanged`.
  Capture captureTiles(const void* consumer, int monitor, int quality, bool force);
  // One H.264 access unit as a screen frame; forced to a key frame with parameter sets under the
  // same rule. An encoder that skips the picture gives `unchanged`.
  Capture captureH264(const void* consumer, int monitor, bool force);

  // Injects one input event into the display; positions are fractions of the desktop.
  void inject(const InputEvent& event);

  // A consumer that goes away must not be mistaken for a later one at the same address.
  void forget(const void* consumer);

 private:
  DisplaySource(QString displayName, CaptureTrigger trigger);
  void _select(int monitor);
  void _newGeneration();
  // Called before each grab: damage reported so far is taken as seen by that grab.
  void _takeDamage();
  void _watchDamage();

  QString _name;
  CaptureTrigger _trigger;
  std::unique_ptr<DamageWatch> _damage;
  qint64 _nextWatchAttemptAt = 0;
  // Bumped whenever a grab takes pending damage; each consumer remembers the one its last
  // capture saw.
  quint64 _damageEpoch = 1;
  std::map<const void*, quint64> _damageSeen;
  quint64 _grabs = 0;
  int _monitor = 0;
  // Bumped by every captured change (and whenever the reference becomes unknown); each tile
  // consumer remembers the one its picture shows.
  quint64 _generation = 1;
  std::map<const void*, quint64> _tilesSeen;
  QByteArray _wholeFrame;  // the whole frame of this generation, as the library wrote it
  int _wholeQuality = -1;
  const void* _h264Consumer = nullptr;
};

// The library's changed-tile frame (int32 width, height, uint8 full flag, 3 zero bytes, int32
// tile count, then x, y, w, h, uint32 length and JPEG per tile) as a screen frame with codec
// jpeg: a key frame when it was sent whole, changed regions otherwise. Nothing when it holds no
// tile or is malformed.
std::optional<QByteArray> screenFrameFromTiles(const uint8_t* data, std::size_t length,
                                               bool* keyFrame);

}  // namespace qv::devserver
