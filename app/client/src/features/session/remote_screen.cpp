#include "features/session/remote_screen.h"

#include <QLabel>
#include <QMouseEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QRegion>
#include <QScreen>
#include <QThread>
#include <QThreadPool>
#include <QtConcurrent>
#include <QVBoxLayout>
#include <QWheelEvent>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

namespace {

// Where a target pixel samples its source along one axis: the two source pixels and the weight of
// the second, in 256ths; `inside` is false for a pixel whose centre lies outside the placed span.
struct Sample {
  int first = 0;
  int second = 0;
  uint32_t weight = 0;
  bool inside = false;
};

// From the pixel's own index alone, never from a neighbour's, so any part computes as the whole.
Sample sampleAt(int pixel, double placedStart, double placedExtent, int sourceExtent) {
  const double centre = pixel + 0.5;
  Sample s;
  s.inside = centre >= placedStart && centre < placedStart + placedExtent;
  if (!s.inside) {
    return s;
  }
  const double at = std::clamp((centre - placedStart) * (sourceExtent / placedExtent) - 0.5, 0.0,
                               static_cast<double>(sourceExtent - 1));
  s.first = static_cast<int>(at);
  s.second = std::min(s.first + 1, sourceExtent - 1);
  s.weight = static_cast<uint32_t>((at - s.first) * 256);
  return s;
}

// a × (256 − w) + b × w, per channel, w in 0..256. The vector forms below compute exactly this.
inline uint32_t blend(uint32_t a, uint32_t b, uint32_t w) {
  const uint32_t keep = 256 - w;
  const uint32_t rb = (((a & 0xff00ffU) * keep + (b & 0xff00ffU) * w) >> 8) & 0xff00ffU;
  const uint32_t ag = (((a >> 8) & 0xff00ffU) * keep + ((b >> 8) & 0xff00ffU) * w) & 0xff00ff00U;
  return rb | ag;
}

#if defined(__SSE2__)
// Channels of two pixels as 16-bit lanes: (a × keep + b × w) >> 8.
inline __m128i blendLanes(__m128i a, __m128i b, __m128i keep, __m128i w) {
  return _mm_srli_epi16(_mm_add_epi16(_mm_mullo_epi16(a, keep), _mm_mullo_epi16(b, w)), 8);
}
#endif

// out[i] = blend(top[i], bottom[i], w) for `count` pixels.
void blendRows(const uint32_t* top, const uint32_t* bottom, uint32_t* out, size_t count, uint32_t w) {
  size_t i = 0;
#if defined(__SSE2__)
  const __m128i zero = _mm_setzero_si128();
  const __m128i weight = _mm_set1_epi16(static_cast<short>(w));
  const __m128i keep = _mm_set1_epi16(static_cast<short>(256 - w));
  for (; i + 4 <= count; i += 4) {
    const __m128i t = _mm_loadu_si128(reinterpret_cast<const __m128i*>(top + i));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bottom + i));
    const __m128i low = blendLanes(_mm_unpacklo_epi8(t, zero), _mm_unpacklo_epi8(b, zero), keep, weight);
    const __m128i high = blendLanes(_mm_unpackhi_epi8(t, zero), _mm_unpackhi_epi8(b, zero), keep, weight);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_packus_epi16(low, high));
  }
#endif
  for (; i < count; ++i) {
    out[i] = blend(top[i], bottom[i], w);
  }
}

}  // namespace

namespace {

void scaleRows(const QImage& picture, uchar* pixels, qsizetype stride, const QRectF& placed, const QRect& clipped);

// Areas of at least this many pixels are scaled in two halves at once, one on another thread:
// a whole new picture (a key frame, a resize) would otherwise hold the UI thread for milliseconds.
constexpr int64_t kSplitPixels = int64_t{512} * 512;

}  // namespace

void scalePictureInto(const QImage& picture, QImage& target, const QRectF& placed, const QRect& area) {
  const QRect clipped = area.intersected(target.rect());
  if (clipped.isEmpty()) {
    return;
  }
  uchar* pixels = target.bits();  // detached here, once
  const qsizetype stride = target.bytesPerLine();
  if (int64_t{clipped.width()} * clipped.height() >= kSplitPixels && QThread::idealThreadCount() > 1) {
    // Each pixel depends on its own place alone, so the halves join without a seam.
    const int half = clipped.height() / 2;
    const QRect top(clipped.left(), clipped.top(), clipped.width(), half);
    const QRect bottom(clipped.left(), clipped.top() + half, clipped.width(), clipped.height() - half);
    const auto lower = [&picture, pixels, stride, placed, bottom] { scaleRows(picture, pixels, stride, placed, bottom); };
    QFuture<void> other = QtConcurrent::run(QThreadPool::globalInstance(), lower);
    scaleRows(picture, pixels, stride, placed, top);
    other.waitForFinished();
    return;
  }
  scaleRows(picture, pixels, stride, placed, clipped);
}

namespace {

void scaleRows(const QImage& picture, uchar* pixels, qsizetype stride, const QRectF& placed, const QRect& clipped) {
  const int sourceWidth = picture.width();
  const int sourceHeight = picture.height();
  const bool empty = picture.isNull() || placed.width() <= 0 || placed.height() <= 0;
  // The columns of the area that show the picture (a contiguous run) and where each samples it.
  const auto width = static_cast<size_t>(clipped.width());
  std::vector<Sample> columns(width);
  size_t firstInside = width;
  size_t endInside = 0;
  for (size_t x = 0; x < width && !empty; ++x) {
    columns[x] = sampleAt(clipped.left() + static_cast<int>(x), placed.left(), placed.width(), sourceWidth);
    if (columns[x].inside) {
      firstInside = std::min(firstInside, x);
      endInside = x + 1;
    }
  }
  const int firstColumn = firstInside < endInside ? columns[firstInside].first : 0;
  const int lastColumn = firstInside < endInside ? columns[endInside - 1].second : -1;
  // The two source rows blended vertically, for the source columns this area reads.
  std::vector<uint32_t> blended(static_cast<size_t>(std::max(0, lastColumn - firstColumn + 1)));
  for (int y = clipped.top(); y <= clipped.bottom(); ++y) {
    auto* out = reinterpret_cast<uint32_t*>(pixels + stride * y) + clipped.left();
    const Sample row = empty ? Sample{} : sampleAt(y, placed.top(), placed.height(), sourceHeight);
    if (!row.inside || lastColumn < 0) {
      std::fill(out, out + width, 0xff000000U);
      continue;
    }
    std::fill(out, out + firstInside, 0xff000000U);
    std::fill(out + endInside, out + width, 0xff000000U);
    const auto* top = reinterpret_cast<const uint32_t*>(picture.constScanLine(row.first)) + firstColumn;
    const auto* bottom = reinterpret_cast<const uint32_t*>(picture.constScanLine(row.second)) + firstColumn;
    blendRows(top, bottom, blended.data(), blended.size(), row.weight);
    const uint32_t* from = blended.data() - firstColumn;
    size_t x = firstInside;
#if defined(__SSE2__)
    const __m128i zero = _mm_setzero_si128();
    const __m128i full = _mm_set1_epi16(256);
    const __m128i opaque = _mm_set1_epi32(static_cast<int>(0xff000000U));
    for (; x + 2 <= endInside; x += 2) {
      const Sample& c0 = columns[x];
      const Sample& c1 = columns[x + 1];
      const __m128i a = _mm_unpacklo_epi8(
          _mm_unpacklo_epi32(_mm_cvtsi32_si128(static_cast<int>(from[c0.first])),
                             _mm_cvtsi32_si128(static_cast<int>(from[c1.first]))), zero);
      const __m128i b = _mm_unpacklo_epi8(
          _mm_unpacklo_epi32(_mm_cvtsi32_si128(static_cast<int>(from[c0.second])),
                             _mm_cvtsi32_si128(static_cast<int>(from[c1.second]))), zero);
      const auto w0 = static_cast<short>(c0.weight);
      const auto w1 = static_cast<short>(c1.weight);
      const __m128i w = _mm_set_epi16(w1, w1, w1, w1, w0, w0, w0, w0);
      const __m128i result = _mm_packus_epi16(blendLanes(a, b, _mm_sub_epi16(full, w), w), zero);
      _mm_storel_epi64(reinterpret_cast<__m128i*>(out + x), _mm_or_si128(result, opaque));
    }
#endif
    for (; x < endInside; ++x) {
      const Sample& c = columns[x];
      out[x] = blend(from[c.first], from[c.second], c.weight) | 0xff000000U;
    }
  }
}

}  // namespace

void RemoteScreenPainter::paintInto(QImage& target, const QSizeF& size, const QRect& area) const {
  const qreal ratio = target.devicePixelRatio();
  if (_image == nullptr || _remoteWidth <= 0 || _remoteHeight <= 0) {
    scalePictureInto(QImage(), target, QRectF(), area);
    return;
  }
  const QRectF r = fittedRect(size, _remoteWidth, _remoteHeight);
  const QRectF placed(r.left() * ratio, r.top() * ratio, r.width() * ratio, r.height() * ratio);
  if (_image->format() == QImage::Format_RGB32) {
    scalePictureInto(*_image, target, placed, area);
  } else {
    scalePictureInto(_image->convertToFormat(QImage::Format_RGB32), target, placed, area);
  }
}

void RemoteScreenPainter::paint(QPainter& canvas, const QSizeF& size) const {
  if (_image == nullptr || _remoteWidth <= 0 || _remoteHeight <= 0) {
    return;
  }
  const qreal ratio = canvas.device() != nullptr ? canvas.device()->devicePixelRatioF() : 1.0;
  QImage scaled((size * ratio).toSize(), QImage::Format_RGB32);
  if (scaled.isNull()) {
    return;
  }
  scaled.setDevicePixelRatio(ratio);
  paintInto(scaled, size, scaled.rect());
  canvas.drawImage(QPointF(0, 0), scaled);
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
  // Each fitted pixel is computed from its own place alone, so only the changed places are
  // redrawn, the margins included, and they come out as one pass over the whole picture makes them.
  if (_fittedStale) {
    painter.paintInto(_fitted, area, _fitted.rect());
  } else {
    for (const QRect& w : widget) {
      const QRectF device(w.x() * ratio, w.y() * ratio, w.width() * ratio, w.height() * ratio);
      painter.paintInto(_fitted, area, device.toAlignedRect());
    }
  }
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
