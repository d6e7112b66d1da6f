#pragma once

#include <QElapsedTimer>
#include <QImage>
#include <QList>
#include <QPointF>
#include <QRectF>
#include <QRegion>
#include <QSizeF>
#include <QTimer>
#include <QWidget>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <unordered_set>

#include "codecs/input_codec.h"
#include "features/session/remote_tile.h"

class QLabel;
class QPainter;

namespace qv {

// What the viewer reads: the composition of the remote screen (the operator controller in the
// console, a fixture in tests).
// Where a base picture (`to`, by cache key) differs from the one before it (`from`).
struct BaseChanges {
  qint64 from = 0;
  qint64 to = 0;
  QRegion region;
};

class RemoteScreenSource {
 public:
  virtual ~RemoteScreenSource() = default;
  // The current base picture's changes when they are known without comparing; null otherwise.
  virtual const BaseChanges* baseChanges() const { return nullptr; }
  virtual const QImage* baseImage() const = 0;
  virtual const QList<RemoteTile>& tiles() const = 0;
  virtual int64_t remoteWidth() const = 0;
  virtual int64_t remoteHeight() const = 0;
  virtual int64_t frameVersion() const = 0;
  virtual int64_t frameCount() const = 0;
};

// The remote screen fitted into `size` with its aspect ratio kept, centred; the whole area
// while the remote size is unknown.
QRectF fittedRect(const QSizeF& size, int64_t remoteWidth, int64_t remoteHeight);

// A viewer position as a fraction of the remote screen (0..1 each), or nothing outside the
// fitted picture (its right and bottom edges are outside).
std::optional<QPointF> pointerToNormalized(const QPointF& point, const QSizeF& size,
                                           int64_t remoteWidth, int64_t remoteHeight);

// Wheel amount for a vertical scroll delta in logical pixels (positive: towards the user):
// −delta × 1.2, rounded half away from zero. One notch of a wheel is 100 pixels.
int wheelDeltaForScroll(double scrollDeltaY);

// Paints the base picture and the tiles, oldest first, into the fitted rectangle. Borrows the
// pictures and the live tile list of its source; `version` is the frame version it was made
// for.
class RemoteScreenPainter {
 public:
  RemoteScreenPainter() = default;
  RemoteScreenPainter(const QImage* image, const QList<RemoteTile>* tiles, int64_t remoteWidth,
                      int64_t remoteHeight, int64_t version)
      : _image(image), _tiles(tiles), _remoteWidth(remoteWidth), _remoteHeight(remoteHeight),
        _version(version) {}

  void paint(QPainter& canvas, const QSizeF& size) const;
  // A rebuild without a new frame reuses the last painting.
  bool shouldRepaint(const RemoteScreenPainter& old) const { return old._version != _version; }
  int64_t version() const { return _version; }

 private:
  const QImage* _image = nullptr;
  const QList<RemoteTile>* _tiles = nullptr;
  int64_t _remoteWidth = 0;
  int64_t _remoteHeight = 0;
  int64_t _version = -1;
};

// Turns pointer activity over the viewer into input events: moves throttled to one per 15 ms
// and to changes above 0.0008 of the picture, presses and releases never throttled.
class PointerInput {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  static constexpr double kMinMove = 0.0008;
  static constexpr std::chrono::milliseconds kMinInterval{15};

  PointerInput(std::function<void(const InputEvent&)> send, Clock clock = {});

  // The viewer area at the last layout, and the remote size that positions are fitted to.
  void setSize(const QSizeF& size) { _lastSize = size; }
  void setRemoteSize(int64_t width, int64_t height) {
    _remoteWidth = width;
    _remoteHeight = height;
  }

  // `buttons`: the pressed-buttons mask (Qt::MouseButtons).
  void press(const QPointF& point, Qt::MouseButtons buttons);
  void move(const QPointF& point);
  void release(const QPointF& point);
  void scroll(double scrollDeltaY);

  MouseButton pressedButton() const { return _pressedButton; }

 private:
  void _move(const QPointF& point);
  void _btn(const QPointF& point, InputType type, MouseButton button);
  std::optional<QPointF> _normalized(const QPointF& point) const;

  std::function<void(const InputEvent&)> _send;
  Clock _clock;
  QSizeF _lastSize{0, 0};
  int64_t _remoteWidth = 0;
  int64_t _remoteHeight = 0;
  MouseButton _pressedButton = MouseButton::left;
  bool _pressSent = false;  // a mouseDown went out and its mouseUp has not
  std::optional<QPointF> _lastSent;
  std::chrono::steady_clock::time_point _lastSentAt{};
};

// The central area of the session screen: the remote picture fitted to the widget, or a
// placeholder until the first picture exists; when interactive, the mouse drives the host.
class ViewerSurface : public QWidget {
  Q_OBJECT

 public:
  static constexpr const char* placeholderText = "در انتظار دریافت تصویر از سیستم مشتری...";

  ViewerSurface(const RemoteScreenSource* source, std::function<void(const InputEvent&)> send,
                QWidget* parent = nullptr, PointerInput::Clock clock = {});

  void setInteractive(bool interactive);
  bool isInteractive() const { return _interactive; }
  // Re-reads the source (called on every change of the controller); repaints only for a new
  // frame version or when the placeholder comes or goes, at most once per display refresh and
  // only where the picture changed.
  void refresh();

  const RemoteScreenPainter& painter() const { return _painter; }
  bool showsPlaceholder() const;
  int repaintRequests() const { return _repaintRequests; }
  // Paint events the widget has had.
  int paints() const { return _paints; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void wheelEvent(QWheelEvent* event) override;

 private:
  class Placeholder;
  struct ShownTile {
    qint64 image;
    QRect rect;
    bool operator==(const ShownTile&) const = default;
  };
  struct ShownTileHash {
    size_t operator()(const ShownTile& t) const;
  };

  void _present();
  QRegion _takeChanges();
  QRegion _render(const QRegion& changed);

  const RemoteScreenSource* _source;
  PointerInput _pointer;
  RemoteScreenPainter _painter;
  Placeholder* _placeholder = nullptr;
  bool _interactive = false;
  int _repaintRequests = 0;
  int _paints = 0;

  // The picture fitted to the widget, kept between paints and redrawn where it changed; paint
  // events copy from it.
  QImage _fitted;
  bool _fittedStale = true;
  // What _fitted shows: the base picture (kept to find what a new one changed), the remote size
  // and the tiles.
  QImage _shownBaseImage;
  qint64 _shownBase = 0;
  // The base pictures' changes since the shown one, gathered at each refresh while the source
  // knows them all; otherwise the new picture is compared with the shown one.
  qint64 _seenBase = 0;
  QRegion _baseChangesSinceShown;
  bool _baseChangesKnown = false;
  QSize _shownRemote;
  std::unordered_set<ShownTile, ShownTileHash> _shownTiles;
  // Changes wait for the next display refresh: one presentation per refresh at most.
  QTimer* _presentClock = nullptr;
  QElapsedTimer _sincePresent;
};

}  // namespace qv
