#include "features/session/remote_screen.h"

#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QRegion>
#include <QScreen>
#include <QVBoxLayout>
#include <QWheelEvent>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>
#include <vector>

#include "core/theme/app_theme.h"
#include "features/session/picture_decoder.h"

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

std::optional<QPointF> pointerToNormalized(const QPointF& point, const QSizeF& size,
                                           int64_t remoteWidth, int64_t remoteHeight) {
  const QRectF r = fittedRect(size, remoteWidth, remoteHeight);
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
  const qsizetype count = _tiles != nullptr ? _tiles->size() : 0;

  // Pictures wholly under newer opaque tiles would be painted over anyway: skipping them keeps
  // a repaint of a full list cheap without changing a pixel (adjacent tiles share their edges
  // exactly, so their union covers what one larger tile would). The walk stops adding to the
  // covered area once it gets ragged, which only scattered, unaligned tiles make it.
  constexpr int kMaxCoverRects = 256;
  std::vector<bool> hidden(static_cast<size_t>(count), false);
  QRegion covered;
  for (qsizetype i = count - 1; i >= 0; --i) {
    const RemoteTile& tile = (*_tiles)[i];
    const QRect rect(tile.x, tile.y, tile.width, tile.height);
    if (QRegion(rect).subtracted(covered).isEmpty()) {
      hidden[static_cast<size_t>(i)] = true;
      continue;
    }
    if (!tile.image.isNull() && !tile.image.hasAlphaChannel() && covered.rectCount() < kMaxCoverRects) {
      covered += rect;
    }
  }
  const bool baseHidden =
      QRegion(0, 0, static_cast<int>(_remoteWidth), static_cast<int>(_remoteHeight)).subtracted(covered).isEmpty();

  canvas.save();
  canvas.setRenderHint(QPainter::SmoothPixmapTransform, true);  // bilinear
  if (!baseHidden) {
    canvas.drawImage(r, *_image, QRectF(0, 0, _image->width(), _image->height()));
  }
  const double sx = r.width() / static_cast<double>(_remoteWidth);
  const double sy = r.height() / static_cast<double>(_remoteHeight);
  for (qsizetype i = 0; i < count; ++i) {
    if (hidden[static_cast<size_t>(i)]) {
      continue;
    }
    const RemoteTile& tile = (*_tiles)[i];
    // Edges from the tile's own corners, so neighbours meet exactly.
    const QPointF topLeft(r.left() + tile.x * sx, r.top() + tile.y * sy);
    const QPointF bottomRight(r.left() + (tile.x + tile.width) * sx, r.top() + (tile.y + tile.height) * sy);
    const QRectF target(topLeft, bottomRight);
    canvas.drawImage(target, tile.image, QRectF(0, 0, tile.image.width(), tile.image.height()));
  }
  canvas.restore();
}

PointerInput::PointerInput(std::function<void(const InputEvent&)> send, Clock clock)
    : _send(std::move(send)), _clock(std::move(clock)) {
  if (!_clock) {
    _clock = [] { return std::chrono::steady_clock::now(); };
  }
}

std::optional<QPointF> PointerInput::_normalized(const QPointF& point) const {
  return pointerToNormalized(point, _lastSize, _remoteWidth, _remoteHeight);
}

void PointerInput::press(const QPointF& point, Qt::MouseButtons buttons) {
  if (buttons.testFlag(Qt::RightButton)) {
    _pressedButton = MouseButton::right;
  } else if (buttons.testFlag(Qt::MiddleButton)) {
    _pressedButton = MouseButton::middle;
  } else {
    _pressedButton = MouseButton::left;
  }
  _move(point);
  _btn(point, InputType::mouseDown, _pressedButton);
}

void PointerInput::move(const QPointF& point) { _move(point); }

void PointerInput::release(const QPointF& point) {
  if (_pressSent && !_normalized(point)) {
    // A drag that ends outside the picture still releases the host's button (at the nearest
    // edge); dropping it would leave the button held down on the host.
    const QRectF r = fittedRect(_lastSize, _remoteWidth, _remoteHeight);
    const double x = r.width() > 0 ? std::clamp((point.x() - r.left()) / r.width(), 0.0, 1.0) : 0;
    const double y = r.height() > 0 ? std::clamp((point.y() - r.top()) / r.height(), 0.0, 1.0) : 0;
    _pressSent = false;
    _send(InputEvent{InputType::mouseUp, x, y, _pressedButton, 0, 0});
    return;
  }
  _btn(point, InputType::mouseUp, _pressedButton);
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
  _send(InputEvent{InputType::mouseMove, n->x(), n->y(), MouseButton::left, 0, 0});
}

void PointerInput::_btn(const QPointF& point, InputType type, MouseButton button) {
  const std::optional<QPointF> n = _normalized(point);
  if (!n) {
    return;
  }
  _pressSent = type == InputType::mouseDown;
  _send(InputEvent{type, n->x(), n->y(), button, 0, 0});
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


size_t ViewerSurface::ShownTileHash::operator()(const ShownTile& t) const {
  return qHashMulti(0, t.image, t.rect.x(), t.rect.y(), t.rect.width(), t.rect.height());
}

ViewerSurface::ViewerSurface(const RemoteScreenSource* source,
                             std::function<void(const InputEvent&)> send, QWidget* parent,
                             PointerInput::Clock clock)
    : QWidget(parent), _source(source), _pointer(std::move(send), std::move(clock)) {
  setObjectName(QStringLiteral("viewerSurface"));
  setAttribute(Qt::WA_OpaquePaintEvent);
  setMinimumSize(1, 1);
  _placeholder = new Placeholder(this);
  _presentClock = new QTimer(this);
  _presentClock->setSingleShot(true);
  _presentClock->setTimerType(Qt::PreciseTimer);
  connect(_presentClock, &QTimer::timeout, this, &ViewerSurface::_present);
  refresh();
}

void ViewerSurface::setInteractive(bool interactive) {
  _interactive = interactive;
  setMouseTracking(interactive);  // hover moves reach the host only while interactive
}

bool ViewerSurface::showsPlaceholder() const { return !_placeholder->isHidden(); }

void ViewerSurface::refresh() {
  const bool hasPicture = _source->baseImage() != nullptr;
  if (const QImage* base = _source->baseImage(); base != nullptr && base->cacheKey() != _seenBase) {
    const BaseChanges* changes = _source->baseChanges();
    if (_baseChangesKnown && changes != nullptr && changes->from == _seenBase && changes->to == base->cacheKey()) {
      _baseChangesSinceShown += changes->region;
    } else {
      _baseChangesKnown = false;
    }
    _seenBase = base->cacheKey();
  }
  RemoteScreenPainter next(_source->baseImage(), &_source->tiles(), _source->remoteWidth(),
                           _source->remoteHeight(), _source->frameVersion());
  const bool repaint = next.shouldRepaint(_painter) || hasPicture == showsPlaceholder();
  _painter = next;
  _pointer.setRemoteSize(_source->remoteWidth(), _source->remoteHeight());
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

// The remote-screen rectangles that changed since the fitted picture was last drawn (all of it
// for a new base picture or size), and the tiles now shown remembered.
QRegion ViewerSurface::_takeChanges() {
  const QImage* base = _source->baseImage();
  const QSize remote(static_cast<int>(_source->remoteWidth()), static_cast<int>(_source->remoteHeight()));
  const QRect screenRect(QPoint(0, 0), remote);
  std::unordered_set<ShownTile, ShownTileHash> tiles;
  tiles.reserve(static_cast<size_t>(_source->tiles().size()));
  for (const RemoteTile& t : _source->tiles()) {
    tiles.insert(ShownTile{t.image.cacheKey(), QRect(t.x, t.y, t.width, t.height)});
  }
  const bool newBase = base != nullptr && base->cacheKey() != _shownBase;
  // A new base picture of the same kind is compared with the one shown; any other change of
  // the base or the size redraws everything.
  const bool comparable = newBase && !_shownBaseImage.isNull() && _shownBaseImage.size() == base->size() &&
                          _shownBaseImage.format() == base->format();
  const bool everything = _fittedStale || base == nullptr || remote != _shownRemote || (newBase && !comparable);
  QRegion changed;
  if (everything) {
    changed = screenRect;
  } else {
    if (newBase) {
      changed = _baseChangesKnown && _seenBase == base->cacheKey() ? _baseChangesSinceShown
                                                                  : pictureDifferences(_shownBaseImage, *base);
    }
    // New tiles show themselves; tiles gone (covered or evicted) show what lies under them.
    for (const ShownTile& t : tiles) {
      if (!_shownTiles.contains(t)) {
        changed += t.rect;
      }
    }
    for (const ShownTile& t : _shownTiles) {
      if (!tiles.contains(t)) {
        changed += t.rect;
      }
    }
  }
  _shownBase = base != nullptr ? base->cacheKey() : 0;
  _shownBaseImage = base != nullptr ? *base : QImage();
  _seenBase = _shownBase;
  _baseChangesSinceShown = QRegion();
  _baseChangesKnown = true;
  _shownRemote = remote;
  _shownTiles = std::move(tiles);
  return changed.intersected(screenRect);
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
  if (_fitted.isNull() || changed.isEmpty()) {
    return {};
  }
  const int64_t remoteWidth = _source->remoteWidth();
  const int64_t remoteHeight = _source->remoteHeight();
  const RemoteScreenPainter painter(_source->baseImage(), &_source->tiles(), remoteWidth, remoteHeight,
                                    _source->frameVersion());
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
  // Black only around an opaque picture: inside it the picture covers every pixel, and filling
  // there first would write each redrawn pixel twice. One with transparency shows on black.
  const QImage* base = _source->baseImage();
  QRect inner;
  if (base != nullptr && !base->hasAlphaChannel()) {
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
  if (_source->baseImage() == nullptr) {
    _fitted = QImage();
    _fittedStale = true;
    update();
    return;
  }
  const QRegion changed = _render(_takeChanges());
  if (!changed.isEmpty()) {
    update(changed);
  }
}

void ViewerSurface::paintEvent(QPaintEvent*) {
  ++_paints;
  QPainter canvas(this);
  if (_source->baseImage() == nullptr) {
    canvas.fillRect(rect(), Qt::black);
    return;
  }
  // A new size (or a first picture before its presentation) draws the fitted picture afresh.
  if (_fittedStale || _fitted.size() != (QSizeF(size()) * devicePixelRatioF()).toSize()) {
    _fittedStale = true;
    _render(_takeChanges());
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
}

void ViewerSurface::mousePressEvent(QMouseEvent* event) {
  if (!_interactive) {
    event->ignore();
    return;
  }
  _pointer.press(event->position(), event->buttons());
}

void ViewerSurface::mouseMoveEvent(QMouseEvent* event) {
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
  _pointer.release(event->position());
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
