#include "features/session/remote_screen.h"

#include <QLabel>
#include <QMouseEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QRegion>
#include <QScreen>
#include <QVBoxLayout>
#include <QWheelEvent>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

#include "core/theme/app_theme.h"

namespace qv {

QRectF fittedRect(const QSizeF& size, int64_t remoteWidth, int64_t remoteHeight) {
  if (remoteWidth < 1 || remoteHeight < 1) {
    return QRectF(0, 0, size.width(), size.height());
  }
  const double aspect = static_cast<double>(remoteWidth) / static_cast<double>(remoteHeight);
  double width = size.width();
  double height = size.height();
  if (size.width() / size.height() > aspect) {
    width = aspect * size.height();
  } else {
    height = size.width() / aspect;
  }
  const double left = (size.width() - width) / 2;
  const double top = (size.height() - height) / 2;
  return QRectF(left, top, width, height);
}

QRectF actualSizeRect(const QSizeF& size, int64_t remoteWidth, int64_t remoteHeight, const QPointF& scroll,
                      qreal ratio) {
  if (remoteWidth < 1 || remoteHeight < 1) {
    return QRectF(0, 0, size.width(), size.height());
  }
  const double width = static_cast<double>(remoteWidth) / ratio;
  const double height = static_cast<double>(remoteHeight) / ratio;
  const auto place = [](double area, double extent, double offset) {
    return extent <= area ? (area - extent) / 2 : -std::clamp(offset, 0.0, extent - area);
  };
  return QRectF(place(size.width(), width, scroll.x()), place(size.height(), height, scroll.y()), width, height);
}

std::optional<QPointF> pointerToNormalized(const QPointF& point, const QSizeF& size,
                                           int64_t remoteWidth, int64_t remoteHeight) {
  return pointerToNormalized(point, fittedRect(size, remoteWidth, remoteHeight));
}

std::optional<QPointF> pointerToNormalized(const QPointF& point, const QRectF& r) {
  if (!(r.left() <= point.x() && point.x() < r.right() && r.top() <= point.y() &&
        point.y() < r.bottom())) {
    return std::nullopt;
  }
  const double x = (point.x() - r.left()) / r.width();
  const double y = (point.y() - r.top()) / r.height();
  return QPointF(std::clamp(x, 0.0, 1.0), std::clamp(y, 0.0, 1.0));
}

int wheelDeltaForScroll(double scrollDeltaY) {
  return static_cast<int>(std::round(-scrollDeltaY * 1.2));  // std::round: halves away from 0
}

void RemoteScreenPainter::paint(QPainter& canvas, const QSizeF& size) const {
  if (_image == nullptr || _remoteWidth <= 0 || _remoteHeight <= 0) {
    return;
  }
  const QRectF r = fittedRect(size, _remoteWidth, _remoteHeight);
  canvas.save();
  canvas.setRenderHint(QPainter::SmoothPixmapTransform, true);  // bilinear
  canvas.drawImage(r, *_image, QRectF(0, 0, _image->width(), _image->height()));
  canvas.restore();
}

PointerInput::PointerInput(std::function<void(const InputEvent&)> send, Clock clock)
    : _send(std::move(send)), _clock(std::move(clock)) {
  if (!_clock) {
    _clock = [] { return std::chrono::steady_clock::now(); };
  }
}

QRectF PointerInput::_pictureRect() const {
  return _shownRect ? *_shownRect : fittedRect(_lastSize, _remoteWidth, _remoteHeight);
}

std::optional<QPointF> PointerInput::_normalized(const QPointF& point) const {
  return pointerToNormalized(point, _pictureRect());
}

namespace {

std::optional<MouseButton> hostButton(Qt::MouseButton button) {
  switch (button) {
    case Qt::LeftButton:
      return MouseButton::left;
    case Qt::RightButton:
      return MouseButton::right;
    case Qt::MiddleButton:
      return MouseButton::middle;
    default:
      return std::nullopt;
  }
}

}  // namespace

void PointerInput::press(const QPointF& point, Qt::MouseButton button) {
  const std::optional<MouseButton> b = hostButton(button);
  if (!b) {
    return;
  }
  _move(point);
  const std::optional<QPointF> n = _normalized(point);
  if (!n || isDown(*b)) {
    return;
  }
  _sendButton(InputType::mouseDown, *b, *n);
}

void PointerInput::move(const QPointF& point) { _move(point); }

void PointerInput::release(const QPointF& point, Qt::MouseButton button) {
  const std::optional<MouseButton> b = hostButton(button);
  if (!b || !isDown(*b)) {
    return;
  }
  // A drag that ends outside the picture still releases the host's button (at the nearest edge);
  // dropping it would leave the button held down on the host.
  const QRectF r = _pictureRect();
  const double x = r.width() > 0 ? std::clamp((point.x() - r.left()) / r.width(), 0.0, 1.0) : _hostPointer.x();
  const double y = r.height() > 0 ? std::clamp((point.y() - r.top()) / r.height(), 0.0, 1.0) : _hostPointer.y();
  _sendButton(InputType::mouseUp, *b, QPointF(x, y));
}

void PointerInput::releaseAll() {
  for (MouseButton b : {MouseButton::left, MouseButton::right, MouseButton::middle}) {
    if (isDown(b)) {
      _sendButton(InputType::mouseUp, b, _hostPointer);
    }
  }
}

void PointerInput::_sendButton(InputType type, MouseButton button, const QPointF& at) {
  _down[static_cast<size_t>(button)] = type == InputType::mouseDown;
  _hostPointer = at;
  _send(InputEvent{type, at.x(), at.y(), button, 0, 0});
}

void PointerInput::scroll(double scrollDeltaY) {
  const int delta = wheelDeltaForScroll(scrollDeltaY);
  if (delta != 0) {
    _send(InputEvent{InputType::mouseWheel, 0, 0, MouseButton::left, delta, 0});
  }
}

void PointerInput::_move(const QPointF& point) {
  const std::optional<QPointF> n = _normalized(point);
  if (!n) {
    return;
  }
  const auto now = _clock();
  if (_lastSent) {
    if (std::abs(n->x() - _lastSent->x()) <= kMinMove && std::abs(n->y() - _lastSent->y()) <= kMinMove) {
      return;
    }
    // Whole milliseconds: a move 14.9 ms after the last one waits.
    if (std::chrono::duration_cast<std::chrono::milliseconds>(now - _lastSentAt) < kMinInterval) {
      return;
    }
  }
  _lastSent = n;
  _lastSentAt = now;
  _hostPointer = *n;
  _send(InputEvent{InputType::mouseMove, n->x(), n->y(), MouseButton::left, 0, 0});
}

// Shown until the first picture: an hourglass before any frame, a monitor afterwards, and the
// waiting text below it.
class ViewerSurface::Placeholder : public QWidget {
 public:
  explicit Placeholder(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("viewerPlaceholder"));
    setAttribute(Qt::WA_TransparentForMouseEvents);
    _icon = new QLabel(this);
    _icon->setObjectName(QStringLiteral("viewerPlaceholderIcon"));
    _icon->setAlignment(Qt::AlignCenter);
    _icon->setTextFormat(Qt::PlainText);
    _icon->setFont(AppTheme::iconFont(96));
    _icon->setStyleSheet(QStringLiteral("color: rgba(255, 255, 255, 61);"));  // 24 %
    auto* text = new QLabel(QString::fromUtf8(ViewerSurface::placeholderText), this);
    text->setObjectName(QStringLiteral("viewerPlaceholderText"));
    text->setAlignment(Qt::AlignCenter);
    text->setTextFormat(Qt::PlainText);
    text->setStyleSheet(QStringLiteral("color: rgba(255, 255, 255, 138);"));  // 54 %
    auto* column = new QVBoxLayout(this);
    column->setSpacing(16);
    column->addStretch(1);
    column->addWidget(_icon, 0, Qt::AlignHCenter);
    column->addWidget(text, 0, Qt::AlignHCenter);
    column->addStretch(1);
  }

  void setFrameCount(int64_t frameCount) {
    _icon->setText(frameCount < 1 ? QStringLiteral("hourglass_empty") : QStringLiteral("desktop_windows"));
  }

 private:
  QLabel* _icon;
};


ViewerSurface::ViewerSurface(RemoteScreenSource* source, std::function<void(const InputEvent&)> send,
                             QWidget* parent, PointerInput::Clock clock)
    : QWidget(parent), _source(source), _pointer(std::move(send), std::move(clock)) {
  setObjectName(QStringLiteral("viewerSurface"));
  setAttribute(Qt::WA_OpaquePaintEvent);
  setMinimumSize(1, 1);
  _placeholder = new Placeholder(this);
  _presentClock = new QTimer(this);
  _presentClock->setSingleShot(true);
  _presentClock->setTimerType(Qt::PreciseTimer);
  connect(_presentClock, &QTimer::timeout, this, &ViewerSurface::_present);
  _edgeClock = new QTimer(this);
  _edgeClock->setInterval(16);
  connect(_edgeClock, &QTimer::timeout, this, &ViewerSurface::_edgeScrollStep);
  _source->subscribe(this, [this] { refresh(); });
  refresh();
}

ViewerSurface::~ViewerSurface() {
  if (_interactive) {
    _pointer.releaseAll();
  }
}

void ViewerSurface::setInteractive(bool interactive) {
  if (!interactive) {
    _pointer.releaseAll();
  }
  _interactive = interactive;
  // Hover moves reach the host only while interactive; at actual size they also scroll the view.
  setMouseTracking(interactive || _mode == ViewMode::actualSize);
}

void ViewerSurface::setViewMode(ViewMode mode) {
  if (mode == _mode) {
    return;
  }
  _mode = mode;
  setMouseTracking(_interactive || _mode == ViewMode::actualSize);
  _edgeClock->stop();
  // At actual size nothing is scaled, so the fitted copy goes; coming back draws it afresh.
  _fitted = QImage();
  _fittedStale = true;
  _updatePointerRect();
  update();
}

bool ViewerSurface::showsPlaceholder() const { return !_placeholder->isHidden(); }

QRectF ViewerSurface::pictureRect() const {
  const QSizeF area(size());
  if (_mode == ViewMode::actualSize) {
    return actualSizeRect(area, _source->remoteWidth(), _source->remoteHeight(), _scroll, devicePixelRatioF());
  }
  return fittedRect(area, _source->remoteWidth(), _source->remoteHeight());
}

void ViewerSurface::scrollTo(const QPointF& offset) {
  // Kept within what there is to show, so the picture never leaves a gap at an edge.
  const QRectF full = actualSizeRect(QSizeF(size()), _source->remoteWidth(), _source->remoteHeight(),
                                     QPointF(0, 0), devicePixelRatioF());
  const QPointF limit(std::max(0.0, full.width() - width()), std::max(0.0, full.height() - height()));
  const QPointF next(std::clamp(offset.x(), 0.0, limit.x()), std::clamp(offset.y(), 0.0, limit.y()));
  if (next == _scroll) {
    return;
  }
  _scroll = next;
  _updatePointerRect();
  if (_mode == ViewMode::actualSize) {
    update();
  }
}

void ViewerSurface::_updatePointerRect() {
  _pointer.setShownRect(_mode == ViewMode::actualSize ? std::optional<QRectF>(pictureRect()) : std::nullopt);
}

void ViewerSurface::refresh() {
  const bool hasPicture = _source->picture() != nullptr;
  RemoteScreenPainter next(_source->picture(), _source->remoteWidth(), _source->remoteHeight(),
                           _source->frameVersion());
  const bool repaint = next.shouldRepaint(_painter) || hasPicture == showsPlaceholder();
  _painter = next;
  _pointer.setRemoteSize(_source->remoteWidth(), _source->remoteHeight());
  _updatePointerRect();
  _placeholder->setFrameCount(_source->frameCount());
  _placeholder->setVisible(!hasPicture);
  if (repaint) {
    ++_repaintRequests;
    if (!_presentClock->isActive()) {
      // Frames come faster than any display shows them: the changes of all frames since the
      // last presentation go out together, one display refresh after it.
      const QScreen* display = screen();
      const double rate = std::clamp(display != nullptr ? display->refreshRate() : 60.0, 24.0, 240.0);
      const qint64 interval = static_cast<qint64>(1e9 / rate);
      const qint64 since = _sincePresent.isValid() ? _sincePresent.nsecsElapsed() : interval;
      // Rounded up to whole milliseconds: rounded down, 60 Hz came out as up to 62 presentations.
      _presentClock->start(static_cast<int>((std::max<qint64>(0, interval - since) + 999999) / 1000000));
    }
  }
}

// Widget pixels that show the remote pixels of `changed` at actual size.
QRegion ViewerSurface::_shownArea(const QRegion& changed) const {
  const QRectF r = pictureRect();
  const double scale = r.width() / static_cast<double>(std::max<int64_t>(1, _source->remoteWidth()));
  QRegion widget;
  for (const QRect& c : changed) {
    widget += QRectF(r.left() + c.x() * scale, r.top() + c.y() * scale, c.width() * scale, c.height() * scale)
                  .toAlignedRect()
                  .intersected(rect());
  }
  return widget;
}

// Redraws the fitted picture where `changed` (remote-screen pixels) lies, or all of it when it
// is stale; gives the widget pixels redrawn.
QRegion ViewerSurface::_render(const QRegion& changed) {
  const qreal ratio = devicePixelRatioF();
  const QSize pixels = (QSizeF(size()) * ratio).toSize();
  if (_fitted.size() != pixels) {
    _fitted = QImage(pixels, QImage::Format_RGB32);
    _fitted.setDevicePixelRatio(ratio);
    _fittedStale = true;
  }
  if (_fitted.isNull() || (changed.isEmpty() && !_fittedStale)) {
    return {};
  }
  const int64_t remoteWidth = _source->remoteWidth();
  const int64_t remoteHeight = _source->remoteHeight();
  const QImage* picture = _source->picture();
  const RemoteScreenPainter painter(picture, remoteWidth, remoteHeight, _source->frameVersion());
  const QSizeF area(size());
  const QRectF r = fittedRect(area, remoteWidth, remoteHeight);
  const double sx = r.width() / static_cast<double>(remoteWidth);
  const double sy = r.height() / static_cast<double>(remoteHeight);
  // Bilinear scaling spreads a source pixel over its neighbours' places: a change reaches one
  // remote pixel beyond its rectangle, and rounding one widget pixel more.
  QRegion widget;
  for (const QRect& c : changed) {
    const QRect grown = c.adjusted(-1, -1, 1, 1);
    widget += QRectF(r.left() + grown.x() * sx, r.top() + grown.y() * sy, grown.width() * sx, grown.height() * sy)
                  .toAlignedRect()
                  .adjusted(-1, -1, 1, 1)
                  .intersected(rect());
  }
  // Scattered changes over much of the picture go to the window whole.
  constexpr int kMaxRects = 64;
  const int64_t widgetPixels = int64_t{width()} * height();
  int64_t changedPixels = 0;
  for (const QRect& w : widget) {
    changedPixels += int64_t{w.width()} * w.height();
  }
  const bool whole = _fittedStale || widget.rectCount() > kMaxRects || 2 * changedPixels > widgetPixels;
  QPainter canvas(&_fitted);
  if (!_fittedStale) {
    // Scaling computes a row's samples stepwise from where its span starts, and its last few
    // pixels apart: a piece that began or ended anywhere else would round differently and
    // leave seams. So only whole rows are redrawn, and they come out exactly as one pass over
    // the whole picture makes them.
    QRegion rows;
    for (const QRect& w : widget) {
      rows += QRect(0, w.top(), width(), w.height());
    }
    canvas.setClipRegion(rows);
  }
  // Black only around the picture: inside it the picture covers every pixel, and filling there
  // first would write each redrawn pixel twice.
  QRect inner;
  if (picture != nullptr) {
    inner = QRect(static_cast<int>(std::ceil(r.left())), static_cast<int>(std::ceil(r.top())),
                  static_cast<int>(std::floor(r.right()) - std::ceil(r.left())),
                  static_cast<int>(std::floor(r.bottom()) - std::ceil(r.top())));
  }
  const QRegion margins = QRegion(rect()).subtracted(inner);
  for (const QRect& m : margins) {
    canvas.fillRect(m, Qt::black);
  }
  painter.paint(canvas, area);
  _fittedStale = false;
  return whole ? QRegion(rect()) : widget;
}

void ViewerSurface::_present() {
  _sincePresent.start();
  const QRegion damage = _source->takeDamage();
  const QSize remote(static_cast<int>(_source->remoteWidth()), static_cast<int>(_source->remoteHeight()));
  const QImage* picture = _source->picture();
  if (picture == nullptr) {
    _fitted = QImage();
    _fittedStale = true;
    update();
    return;
  }
  // A new remote size shows everything afresh.
  const bool everything = remote != _shownRemote;
  _shownRemote = remote;
  if (_mode == ViewMode::actualSize) {
    scrollTo(_scroll);  // the remote size may have changed under it
    if (everything) {
      update();
    } else if (const QRegion area = _shownArea(damage); !area.isEmpty()) {
      update(area);
    }
    return;
  }
  if (everything) {
    _fittedStale = true;
  }
  const QRegion changed = _render(damage.intersected(QRect(QPoint(0, 0), remote)));
  if (!changed.isEmpty()) {
    update(changed);
  }
}

void ViewerSurface::paintEvent(QPaintEvent* event) {
  ++_paints;
  QPainter canvas(this);
  const QImage* picture = _source->picture();
  if (picture == nullptr) {
    canvas.fillRect(rect(), Qt::black);
    return;
  }
  if (_mode == ViewMode::actualSize) {
    // One remote pixel per device pixel: a plain copy of what the event asks for.
    const QRectF r = pictureRect();
    const QRegion outside = QRegion(event->rect()).subtracted(r.toAlignedRect());
    for (const QRect& m : outside) {
      canvas.fillRect(m, Qt::black);
    }
    const QRectF shown = r.intersected(QRectF(event->rect()));
    if (!shown.isEmpty()) {
      const double toRemote = static_cast<double>(picture->width()) / r.width();
      const QRectF source((shown.left() - r.left()) * toRemote, (shown.top() - r.top()) * toRemote,
                          shown.width() * toRemote, shown.height() * toRemote);
      canvas.drawImage(shown, *picture, source);
    }
    return;
  }
  // A new size (or a first picture before its presentation) draws the fitted picture afresh.
  if (_fittedStale || _fitted.size() != (QSizeF(size()) * devicePixelRatioF()).toSize()) {
    _fittedStale = true;
    _source->takeDamage();
    _shownRemote = QSize(static_cast<int>(_source->remoteWidth()), static_cast<int>(_source->remoteHeight()));
    _render(QRegion());
  }
  if (_fitted.isNull()) {
    canvas.fillRect(rect(), Qt::black);
    _painter.paint(canvas, QSizeF(size()));
    return;
  }
  canvas.drawImage(QPoint(0, 0), _fitted);
}

void ViewerSurface::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  _pointer.setSize(QSizeF(size()));
  _placeholder->setGeometry(rect());
  _fittedStale = true;
  scrollTo(_scroll);
  _updatePointerRect();
}

// At actual size a pointer resting near an edge scrolls the view that way, faster the closer
// it is, for as long as there is more picture beyond that edge.
void ViewerSurface::_trackEdges(const QPointF& point) {
  if (_mode != ViewMode::actualSize) {
    return;
  }
  _edgePointer = point;
  if (!_edgeClock->isActive()) {
    _edgeScrollStep();
    _edgeClock->start();
  }
}

void ViewerSurface::_edgeScrollStep() {
  const auto step = [](double position, double extent) {
    if (position < kEdgeZone) {
      return -kMaxEdgeStep * (kEdgeZone - std::max(0.0, position)) / kEdgeZone;
    }
    if (position > extent - kEdgeZone) {
      return kMaxEdgeStep * (kEdgeZone - std::max(0.0, extent - position)) / kEdgeZone;
    }
    return 0.0;
  };
  const QPointF delta(step(_edgePointer.x(), width()), step(_edgePointer.y(), height()));
  const QPointF before = _scroll;
  if (_mode == ViewMode::actualSize && !delta.isNull()) {
    scrollTo(_scroll + delta);
  }
  if (_scroll == before) {
    _edgeClock->stop();
  }
}

void ViewerSurface::leaveEvent(QEvent* event) {
  _edgeClock->stop();
  QWidget::leaveEvent(event);
}

void ViewerSurface::mousePressEvent(QMouseEvent* event) {
  if (!_interactive) {
    event->ignore();
    return;
  }
  _pointer.press(event->position(), event->button());
}

void ViewerSurface::mouseMoveEvent(QMouseEvent* event) {
  _trackEdges(event->position());
  if (!_interactive) {
    event->ignore();
    return;
  }
  _pointer.move(event->position());
}
void ViewerSurface::mouseReleaseEvent(QMouseEvent* event) {
  if (!_interactive) {
    event->ignore();
    return;
  }
  _pointer.release(event->position(), event->button());
}

// A button held when the viewer stops getting the mouse would stay down on the host: its release
// goes elsewhere or nowhere.
void ViewerSurface::focusOutEvent(QFocusEvent* event) {
  _pointer.releaseAll();
  QWidget::focusOutEvent(event);
}

void ViewerSurface::hideEvent(QHideEvent* event) {
  _pointer.releaseAll();
  QWidget::hideEvent(event);
}

void ViewerSurface::changeEvent(QEvent* event) {
  if (event->type() == QEvent::ActivationChange && !isActiveWindow()) {
    _pointer.releaseAll();
  }
  QWidget::changeEvent(event);
}

void ViewerSurface::wheelEvent(QWheelEvent* event) {
  if (!_interactive) {
    event->ignore();
    return;
  }
  // Qt: 120 per notch, positive away from the user; the scroll delta is 100 logical pixels per
  // notch, positive towards the user.
  const int angle = event->angleDelta().y();
  if (angle != 0) {
    _pointer.scroll(-angle * 100.0 / 120.0);
  }
}

}  // namespace qv
