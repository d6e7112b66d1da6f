#include "display_source.h"

#include <QDateTime>
#include <QDebug>
#include <QtEndian>

// After Qt: X11 defines macros (None, Bool) that Qt uses as names.
#include <X11/Xlib.h>
#include <X11/extensions/Xdamage.h>
#undef Status  // Xlib's; Capture::Status is meant below

#include <cstdlib>
#include <utility>

#include "frame_writer.h"
#include "quorvan_native.h"

namespace qv::devserver {

namespace {

// One source per process: the library's state is process-wide.
bool sourceOpen = false;

constexpr int kTileSize = 128;

// Owns one buffer handed out by the library.
struct NativeBuffer {
  uint8_t* data = nullptr;
  ~NativeBuffer() { qv_free(data); }
};

int32_t readInt(const uint8_t* p) {
  return qFromLittleEndian<qint32>(p);
}

// A lost damage connection is retried this often; meanwhile every tick polls.
constexpr qint64 kDamageRetryMs = 2'000;

// Xlib's default answer to a lost server is exit(): the damage connection is only marked lost.
// The handler is process-wide, so other connections keep the one they had.
Display* damageConnection = nullptr;
bool damageConnectionLost = false;
XIOErrorHandler previousIoHandler = nullptr;

int onIoError(Display* dpy) {
  if (dpy == damageConnection) return 0;  // the exit handler below takes it from here
  return previousIoHandler != nullptr ? previousIoHandler(dpy) : 0;
}

void markDamageConnectionLost(Display*, void*) { damageConnectionLost = true; }

}  // namespace

// Its own X connection with a damage object on the root window, reporting "not empty" once per
// subtract. Read without blocking at each tick; the host's ticker sets the pace.
class DamageWatch {
 public:
  static std::unique_ptr<DamageWatch> open(const QByteArray& displayName) {
    Display* dpy = XOpenDisplay(displayName.constData());
    if (dpy == nullptr) return nullptr;
    int eventBase = 0;
    int errorBase = 0;
    int major = 1;
    int minor = 1;
    if (!XDamageQueryExtension(dpy, &eventBase, &errorBase) ||
        !XDamageQueryVersion(dpy, &major, &minor)) {
      XCloseDisplay(dpy);
      return nullptr;
    }
    static bool handlerInstalled = false;
    if (!handlerInstalled) {
      previousIoHandler = XSetIOErrorHandler(onIoError);
      handlerInstalled = true;
    }
    damageConnection = dpy;
    damageConnectionLost = false;
    XSetIOErrorExitHandler(dpy, markDamageConnectionLost, nullptr);
    const Damage damage = XDamageCreate(dpy, DefaultRootWindow(dpy), XDamageReportNonEmpty);
    XSync(dpy, False);
    return std::unique_ptr<DamageWatch>(new DamageWatch(dpy, damage, eventBase));
  }

  ~DamageWatch() {
    if (!damageConnectionLost) XDamageDestroy(_dpy, _damage);
    XCloseDisplay(_dpy);
    damageConnection = nullptr;
    damageConnectionLost = false;
  }
  DamageWatch(const DamageWatch&) = delete;
  DamageWatch& operator=(const DamageWatch&) = delete;

  bool lost() const { return damageConnectionLost; }

  // Whether something was drawn since the last take().
  bool pending() {
    _read(0);
    return _pending;
  }

  // Clears the damage and waits until the server has: whatever a grab sent after this returns
  // shows is then accounted for, and drawing after it reports anew.
  void take() {
    const unsigned long subtractedAt = NextRequest(_dpy);
    XDamageSubtract(_dpy, _damage, None, None);
    XSync(_dpy, False);
    _pending = false;
    _read(subtractedAt);
  }

 private:
  DamageWatch(Display* dpy, Damage damage, int eventBase)
      : _dpy(dpy), _damage(damage), _eventBase(eventBase) {}

  // Reports counted are those the server made after request `since` (0: all).
  void _read(unsigned long since) {
    if (damageConnectionLost) return;
    while (XEventsQueued(_dpy, QueuedAfterReading) > 0 && !damageConnectionLost) {
      XEvent event;
      XNextEvent(_dpy, &event);
      if (event.type == _eventBase + XDamageNotify && event.xany.serial >= since) _pending = true;
    }
  }

  Display* _dpy;
  Damage _damage;
  int _eventBase;
  bool _pending = true;  // nothing seen yet: the first capture must grab
};

std::optional<QByteArray> screenFrameFromTiles(const uint8_t* data, std::size_t length,
                                               bool* keyFrame) {
  if (data == nullptr || length < 16) return std::nullopt;
  const int32_t width = readInt(data);
  const int32_t height = readInt(data + 4);
  const bool full = data[8] != 0;
  const int32_t count = readInt(data + 12);
  // The screen frame holds 16-bit sizes and counts.
  if (width <= 0 || height <= 0 || width > 0xffff || height > 0xffff || count <= 0 ||
      count > 0xffff)
    return std::nullopt;
  QList<FrameRegion> regions;
  regions.reserve(count);
  std::size_t at = 16;
  for (int32_t i = 0; i < count; ++i) {
    if (length - at < 20) return std::nullopt;
    const int32_t x = readInt(data + at);
    const int32_t y = readInt(data + at + 4);
    const int32_t w = readInt(data + at + 8);
    const int32_t h = readInt(data + at + 12);
    const uint32_t size = qFromLittleEndian<quint32>(data + at + 16);
    at += 20;
    if (size > length - at) return std::nullopt;
    if (x < 0 || y < 0 || w <= 0 || h <= 0 || x + w > width || y + h > height)
      return std::nullopt;
    regions.append(FrameRegion{QRect(x, y, w, h),
                               QByteArray(reinterpret_cast<const char*>(data + at),
                                          static_cast<qsizetype>(size))});
    at += size;
  }
  // A whole frame is the key frame only with its one tile over the whole screen; one whose
  // encoding failed has no tile and was refused above.
  const bool key = full && regions.size() == 1 && regions[0].rect == QRect(0, 0, width, height);
  if (full && !key) return std::nullopt;
  if (keyFrame) *keyFrame = key;
  return writeFrame(width, height, FrameCodec::jpeg, key, regions);
}

std::unique_ptr<DisplaySource> DisplaySource::open(const QString& displayName, QString* error,
                                                   CaptureTrigger trigger) {
  auto fail = [&](const QString& why) {
    if (error) *error = why;
    return std::unique_ptr<DisplaySource>();
  };
  if (sourceOpen) return fail(QStringLiteral("a display is already open in this process"));
  if (displayName.isEmpty()) return fail(QStringLiteral("no display named"));
  // The library reads DISPLAY when it connects.
  setenv("DISPLAY", displayName.toLocal8Bit().constData(), 1);
  if (qv_init() != 0) {
    qv_shutdown();
    return fail(QStringLiteral("the capture library did not start"));
  }
  // A grab proves the connection: the library starts without a display and fails per call.
  uint8_t* probe = nullptr;
  int probeLength = 0;
  int width = 0;
  int height = 0;
  const int grabbed = qv_capture_jpeg(1, &probe, &probeLength, &width, &height);
  qv_free(probe);
  if (grabbed != 0 || width <= 0 || height <= 0) {
    qv_shutdown();
    return fail(QStringLiteral("cannot capture display %1 (is an X server running there?)")
                    .arg(displayName));
  }
  sourceOpen = true;
  qv_set_monitor(0);
  return std::unique_ptr<DisplaySource>(new DisplaySource(displayName, trigger));
}

DisplaySource::DisplaySource(QString displayName, CaptureTrigger trigger)
    : _name(std::move(displayName)), _trigger(trigger) {
  _watchDamage();
  if (_trigger == CaptureTrigger::damage && !_damage) {
    qWarning().noquote() << "devserver: display" << _name
                         << "reports no damage (no DAMAGE extension?); polling instead";
  }
}

void DisplaySource::_watchDamage() {
  if (_trigger != CaptureTrigger::damage) return;
  _damage = DamageWatch::open(_name.toLocal8Bit());
  _nextWatchAttemptAt = QDateTime::currentMSecsSinceEpoch() + kDamageRetryMs;
}

bool DisplaySource::changedFor(const void* consumer) {
  if (_trigger == CaptureTrigger::poll) return true;
  if (_damage && _damage->lost()) {
    qWarning().noquote() << "devserver: lost the damage reports of display" << _name
                         << "; polling until they are back";
    _damage.reset();
  }
  if (!_damage) {
    if (QDateTime::currentMSecsSinceEpoch() < _nextWatchAttemptAt) return true;
    _watchDamage();
    if (!_damage) return true;
    // Nothing is known of what happened meanwhile: everyone captures once more.
    ++_damageEpoch;
  }
  if (_damage->pending()) return true;
  const auto seen = _damageSeen.find(consumer);
  return seen == _damageSeen.end() || seen->second != _damageEpoch;
}

void DisplaySource::_takeDamage() {
  ++_grabs;
  if (!_damage || _damage->lost()) return;
  if (_damage->pending()) {
    _damage->take();
    ++_damageEpoch;
  }
}

DisplaySource::~DisplaySource() {
  qv_h264_enc_close();
  qv_shutdown();
  sourceOpen = false;
}

int DisplaySource::monitorCount() const {
  return qv_monitor_count();
}

QSize DisplaySource::screenSize(int monitor) {
  _select(monitor);
  int width = 0;
  int height = 0;
  qv_screen_size(&width, &height);
  return QSize(width, height);
}

// Another monitor makes both streams start again whole.
void DisplaySource::_select(int monitor) {
  if (monitor == _monitor) return;
  _monitor = monitor;
  qv_set_monitor(monitor);
  _newGeneration();
  _h264Consumer = nullptr;
}

void DisplaySource::_newGeneration() {
  ++_generation;
  _wholeFrame.clear();
}

void DisplaySource::forget(const void* consumer) {
  _tilesSeen.erase(consumer);
  _damageSeen.erase(consumer);
  if (_h264Consumer == consumer) _h264Consumer = nullptr;
}

DisplaySource::Capture DisplaySource::captureTiles(const void* consumer, int monitor, int quality,
                                                   bool force) {
  _select(monitor);
  // Differences from the reference are right only for a consumer whose picture is the reference.
  const auto seen = _tilesSeen.find(consumer);
  if (seen == _tilesSeen.end() || seen->second != _generation) force = true;
  Capture capture;
  NativeBuffer buffer;
  int length = 0;
  _takeDamage();
  const quint64 epoch = _damageEpoch;
  capture.code = qv_capture_diff(quality, kTileSize, force ? 1 : 0, &buffer.data, &length);
  if (capture.code != 0) {
    _newGeneration();  // the grab failed; start everyone afresh anyway
    return capture;
  }
  _damageSeen[consumer] = epoch;
  if (length >= 16 && buffer.data[8] == 0 && readInt(buffer.data + 12) == 0) {
    capture.status = Capture::Status::unchanged;
    return capture;
  }
  const auto frame =
      screenFrameFromTiles(buffer.data, static_cast<std::size_t>(length), &capture.keyFrame);
  if (!frame) {
    // Nothing usable (a whole frame whose JPEG failed): the next capture starts whole again.
    _newGeneration();
    _damageSeen.erase(consumer);
    capture.code = -1;
    return capture;
  }
  // The reference moved on, and only this consumer's picture follows it. Except for a whole
  // frame identical to the last one of this generation (JPEG is deterministic): then every
  // consumer of the generation shows that same picture, and two hosts that take turns do not
  // push whole frames at each other while the screen rests.
  const QByteArray native(reinterpret_cast<const char*>(buffer.data), length);
  if (!capture.keyFrame || quality != _wholeQuality || native != _wholeFrame) {
    _newGeneration();
    if (capture.keyFrame) {
      _wholeFrame = native;
      _wholeQuality = quality;
    }
  }
  _tilesSeen[consumer] = _generation;
  capture.status = Capture::Status::frame;
  capture.frame = *frame;
  return capture;
}

DisplaySource::Capture DisplaySource::captureH264(const void* consumer, int monitor, bool force) {
  _select(monitor);
  if (_h264Consumer != consumer) force = true;
  Capture capture;
  NativeBuffer buffer;
  int length = 0;
  int width = 0;
  int height = 0;
  int key = 0;
  _takeDamage();
  const quint64 epoch = _damageEpoch;
  capture.code =
      qv_capture_h264(force ? 1 : 0, &buffer.data, &length, &width, &height, &key);
  // A picture the encoder skipped is still owed: the next tick tries again.
  if (capture.code == 0) _damageSeen[consumer] = epoch;
  if (capture.code == 1) {
    // Skipped by the encoder; a forced key frame is still owed.
    if (force) _h264Consumer = nullptr;
    capture.status = Capture::Status::unchanged;
    return capture;
  }
  if (capture.code != 0 || buffer.data == nullptr || length <= 0 || width <= 0 || height <= 0 ||
      width > 0xffff || height > 0xffff) {
    _h264Consumer = nullptr;
    if (capture.code == 0) capture.code = -5;
    return capture;
  }
  _h264Consumer = consumer;
  capture.status = Capture::Status::frame;
  capture.keyFrame = key != 0;
  // The access unit rides as the first region; its rectangle is the whole screen.
  capture.frame = writeFrame(
      width, height, FrameCodec::h264, capture.keyFrame,
      {FrameRegion{QRect(0, 0, width, height),
                   QByteArray(reinterpret_cast<const char*>(buffer.data), length)}});
  return capture;
}

void DisplaySource::inject(const InputEvent& event) {
  switch (event.type) {
    case InputType::mouseMove:
      qv_mouse_move(event.x, event.y);
      return;
    case InputType::mouseDown:
    case InputType::mouseUp:
      // The press happens where the operator pressed, even if no move preceded it.
      qv_mouse_move(event.x, event.y);
      qv_mouse_button(static_cast<int>(event.button), event.type == InputType::mouseDown);
      return;
    case InputType::mouseWheel:
      qv_mouse_wheel(event.wheelDelta);
      return;
    case InputType::keyDown:
    case InputType::keyUp:
      qv_key(event.keyCode, event.type == InputType::keyDown);
      return;
    case InputType::keyChar:
      qv_char(event.keyCode);
      return;
  }
}

}  // namespace qv::devserver
