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

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

#include "codecs/input_codec.h"

class QLabel;
class QObject;
class QPainter;

namespace qv {

// What the viewer reads: the one picture of the remote screen and where it changed (the frame
// pipeline in the console, a fixture in tests).
class RemoteScreenSource {
 public:
  virtual ~RemoteScreenSource() = default;
  // The remote screen (Format_RGB32), or null before the first whole picture.
  virtual const QImage* picture() const = 0;
  // Where the picture changed since the last call, in its own pixels; forgotten once taken.
  virtual QRegion takeDamage() = 0;
  virtual int64_t remoteWidth() const = 0;
  virtual int64_t remoteHeight() const = 0;
  virtual int64_t frameVersion() const = 0;
  virtual int64_t frameCount() const = 0;
  // `changed` runs on the UI thread after every change, for as long as `context` lives.
  virtual void subscribe(QObject* context, std::function<void()> changed) = 0;
};

// How the viewer shows the remote screen: scaled into the widget with its aspect ratio kept, or
// one remote pixel per device pixel, scrolled when larger than the widget.
enum class ViewMode { fitToWindow, actualSize };

// The remote screen fitted into `size` with its aspect ratio kept, centred; the whole area
// while the remote size is unknown.
QRectF fittedRect(const QSizeF& size, int64_t remoteWidth, int64_t remoteHeight);

// The remote screen at its actual size in an area of `size` logical pixels of `ratio` device
// pixels each: centred on an axis where it is smaller than the area, otherwise shifted left or up
// by `scroll` (clamped to what there is to show).
QRectF actualSizeRect(const QSizeF& size, int64_t remoteWidth, int64_t remoteHeight, const QPointF& scroll,
                      qreal ratio = 1);

// A viewer position as a fraction of the remote screen (0..1 each), or nothing outside the
// picture shown at `shown` (its right and bottom edges are outside).
std::optional<QPointF> pointerToNormalized(const QPointF& point, const QRectF& shown);
// The same for the fitted picture.
std::optional<QPointF> pointerToNormalized(const QPointF& point, const QSizeF& size,
                                           int64_t remoteWidth, int64_t remoteHeight);

// Wheel amount for a vertical scroll delta in logical pixels (positive: towards the user):
// −delta × 1.2, rounded half away from zero. One notch of a wheel is 100 pixels.
int wheelDeltaForScroll(double scrollDeltaY);

// Scales `picture` (Format_RGB32) bilinearly so that all of it covers `placed` (pixels of
// `target`, fractional), and writes the pixels of `area` in `target` (Format_RGB32): a pixel whose
// centre lies outside `placed` becomes black. Each pixel is computed from its own position alone,
// so redrawing any part of `target` gives exactly what one pass over all of it gives.
void scalePictureInto(const QImage& picture, QImage& target, const QRectF& placed, const QRect& area);

// Paints the remote picture stretched into the fitted rectangle (bilinear), black around it.
// Borrows the picture of its source; `version` is the frame version it was made for.
class RemoteScreenPainter {
 public:
  RemoteScreenPainter() = default;
  RemoteScreenPainter(const QImage* image, int64_t remoteWidth, int64_t remoteHeight, int64_t version)
      : _image(image), _remoteWidth(remoteWidth), _remoteHeight(remoteHeight), _version(version) {}

  void paint(QPainter& canvas, const QSizeF& size) const;
  // The same into the pixels `area` of `target` (Format_RGB32, `size` logical pixels at its
  // device pixel ratio); the pixels there come out as a whole paint makes them.
  void paintInto(QImage& target, const QSizeF& size, const QRect& area) const;
  // A rebuild without a new frame reuses the last painting.
  bool shouldRepaint(const RemoteScreenPainter& old) const { return old._version != _version; }
  int64_t version() const { return _version; }

 private:
  const QImage* _image = nullptr;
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
  // Where the picture is shown when it is not fitted (actual size); nothing: fitted.
  void setShownRect(std::optional<QRectF> shown) { _shownRect = shown; }

  // Each button goes down and up on the host on its own: a release names its own button, and a
  // button the host already holds is not pressed again. Buttons other than left, right and middle
  // are not sent.
  void press(const QPointF& point, Qt::MouseButton button);
  void move(const QPointF& point);
  void release(const QPointF& point, Qt::MouseButton button);
  void scroll(double scrollDeltaY);
  // Releases every button still down on the host, where the host last saw the pointer (the viewer
  // lost focus, went away or stopped driving the host).
  void releaseAll();

  bool isDown(MouseButton button) const { return _down[static_cast<size_t>(button)]; }

 private:
  void _move(const QPointF& point);
  void _sendButton(InputType type, MouseButton button, const QPointF& at);
  std::optional<QPointF> _normalized(const QPointF& point) const;
  QRectF _pictureRect() const;

  std::function<void(const InputEvent&)> _send;
  Clock _clock;
  QSizeF _lastSize{0, 0};
  int64_t _remoteWidth = 0;
  int64_t _remoteHeight = 0;
  std::optional<QRectF> _shownRect;
  // Which buttons the host holds (a mouseDown went out and its mouseUp has not), by MouseButton.
  std::array<bool, 3> _down{};
  QPointF _hostPointer{0.5, 0.5};  // where the host last saw the pointer (normalized)
  std::optional<QPointF> _lastSent;
  std::chrono::steady_clock::time_point _lastSentAt{};
};

// The central area of the session screen: the remote picture fitted to the widget or at its
// actual size, or a placeholder until the first picture exists; when interactive, the mouse
// drives the host. It follows its source by itself and redraws only where the picture changed,
// at most once per display refresh.
class ViewerSurface : public QWidget {
  Q_OBJECT

 public:
  static constexpr const char* placeholderText = "در انتظار دریافت تصویر از سیستم مشتری...";
  // Logical pixels from an edge where a resting pointer scrolls the actual-size view, and the
  // most it scrolls per step (at the edge itself).
  static constexpr int kEdgeZone = 32;
  static constexpr int kMaxEdgeStep = 24;

  ViewerSurface(RemoteScreenSource* source, std::function<void(const InputEvent&)> send,
                QWidget* parent = nullptr, PointerInput::Clock clock = {});
  // Buttons still down on the host are released when an interactive viewer goes.
  ~ViewerSurface() override;

  void setInteractive(bool interactive);
  bool isInteractive() const { return _interactive; }
  void setViewMode(ViewMode mode);
  ViewMode viewMode() const { return _mode; }
  // Re-reads the source (it calls this on every change; calling it again is harmless); repaints
  // only for a new frame version or when the placeholder comes or goes, at most once per display
  // refresh and only where the picture changed.
  void refresh();

  const RemoteScreenPainter& painter() const { return _painter; }
  bool showsPlaceholder() const;
  int repaintRequests() const { return _repaintRequests; }
  // Paint events the widget has had.
  int paints() const { return _paints; }
  // Where the picture lies in the widget (logical pixels).
  QRectF pictureRect() const;
  // Actual size: how far the view is scrolled (logical pixels from the picture's top left).
  QPointF scrollOffset() const { return _scroll; }
  void scrollTo(const QPointF& offset);

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void wheelEvent(QWheelEvent* event) override;
  void leaveEvent(QEvent* event) override;
  void focusOutEvent(QFocusEvent* event) override;
  void hideEvent(QHideEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  class Placeholder;

  void _present();
  QRegion _render(const QRegion& changed);
  QRegion _shownArea(const QRegion& changed) const;
  void _updatePointerRect();
  void _edgeScrollStep();
  void _trackEdges(const QPointF& point);

  RemoteScreenSource* _source;
  PointerInput _pointer;
  RemoteScreenPainter _painter;
  Placeholder* _placeholder = nullptr;
  bool _interactive = false;
  ViewMode _mode = ViewMode::fitToWindow;
  int _repaintRequests = 0;
  int _paints = 0;

  // Fitted: the picture scaled to the widget, kept between paints and redrawn where it changed;
  // paint events copy from it. Unused at actual size.
  QImage _fitted;
  bool _fittedStale = true;
  QSize _shownRemote;
  // Changes wait for the next display refresh: one presentation per refresh at most.
  QTimer* _presentClock = nullptr;
  QElapsedTimer _sincePresent;
  // Actual size: the scroll offset and the pointer resting near an edge.
  QPointF _scroll;
  QPointF _edgePointer;
  QTimer* _edgeClock = nullptr;
};

}  // namespace qv
