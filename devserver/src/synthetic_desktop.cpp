/*
 * Keeps the state of a make-believe desktop and paints it on demand. Raw bytes become an
 * InputEvent in decodeInput(), apply() folds that event into the pointer, button, key and text
 * fields, and render() reads those fields to draw a fresh image without changing them. Positions
 * are kept as fractions of the picture, so one state fits monitors of different sizes. A Control+C
 * press only raises a flag, which the owner has to collect with takeCopyRequest().
 */
#include "synthetic_desktop.h"

#include <QFont>
#include <QGuiApplication>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QtEndian>

#include <optional>

namespace qv::devserver {

namespace {

constexpr int kVkBack = 0x08;
constexpr int kVkReturn = 0x0D;
constexpr int kVkControl = 0x11;
constexpr int kVkLControl = 0xA2;
constexpr int kVkRControl = 0xA3;
constexpr int kVkC = 0x43;

// Text needs a GUI application (fonts); tests with a core application get the shapes only.
bool canDrawText() {
  // The cast also yields null when there is no application object at all, so that case skips the
  // text too.
  return qobject_cast<QGuiApplication*>(QCoreApplication::instance()) != nullptr;
}

// Paints shadow, body, title bar and title in that order, each over the last. The painter's pen,
// brush and, with text, font stay changed afterwards, so callers set their own before drawing
// more.
void drawWindow(QPainter& p, const QRect& frame, const QString& title, const QColor& accent,
                bool text) {
  p.setPen(Qt::NoPen);
  p.setBrush(QColor(0, 0, 0, 60));
  p.drawRoundedRect(frame.translated(4, 6), 6, 6);
  p.setBrush(QColor(250, 250, 252));
  p.drawRoundedRect(frame, 6, 6);
  const int barHeight = std::max(16, frame.height() / 12);
  p.setBrush(accent);
  p.drawRoundedRect(QRect(frame.x(), frame.y(), frame.width(), barHeight), 6, 6);
  if (text) {
    p.setPen(Qt::white);
    QFont font = p.font();
    font.setPixelSize(std::max(9, barHeight * 3 / 5));
    p.setFont(font);
    p.drawText(QRect(frame.x() + 10, frame.y(), frame.width() - 20, barHeight),
               Qt::AlignVCenter | Qt::AlignLeft, title);
  }
}

}  // namespace

std::optional<InputEvent> decodeInput(const QByteArray& bytes) {
  if (bytes.size() != 16) return std::nullopt;
  const auto* p = reinterpret_cast<const uchar*>(bytes.constData());
  // Checked before the casts below, so that neither enum gets a value outside the ranges 0 to 6
  // and 0 to 2.
  if (p[0] > 6 || p[1] > 2) return std::nullopt;
  InputEvent event;
  event.type = static_cast<InputType>(p[0]);
  event.button = static_cast<MouseButton>(p[1]);
  // Maps 0..65535 onto 0.0..1.0 with both ends included: 65535 gives exactly 1.0, and 32768 about
  // 0.5.
  event.x = qFromLittleEndian<quint16>(p + 4) / 65535.0;
  event.y = qFromLittleEndian<quint16>(p + 6) / 65535.0;
  event.wheelDelta = qFromLittleEndian<qint16>(p + 8);
  event.keyCode = qFromLittleEndian<quint16>(p + 10);
  return event;
}

SyntheticDesktop::SyntheticDesktop(QString label, int monitorCount, QSize primarySize)
    : _label(std::move(label)), _monitorCount(std::max(1, monitorCount)), _primary(primarySize) {}

// Index 0, and a negative one, means the primary monitor; with 1920x1080 there, the others are
// 1600x900.
QSize SyntheticDesktop::monitorSize(int monitor) const {
  if (monitor <= 0) return _primary;
  // Further monitors are smaller, so a switch shows in the picture's size too.
  return QSize(_primary.width() * 5 / 6, _primary.height() * 5 / 6);
}

void SyntheticDesktop::setTypedText(QString text) {
  _text = std::move(text);
  // Keeps the end of the text, so the newest typing survives: 4,005 units lose their first 5.
  // appendText() goes through here too, which holds it to the same limit.
  if (_text.size() > kMaxText) _text = _text.right(kMaxText);
}

void SyntheticDesktop::appendText(const QString& text) {
  setTypedText(_text + text);
}

bool SyntheticDesktop::takeCopyRequest() {
  // Reads and clears in one step, so a request is reported once; presses made before the call
  // merge into one.
  return std::exchange(_copyRequested, false);
}

bool SyntheticDesktop::apply(const InputEvent& event) {
  switch (event.type) {
    case InputType::mouseMove:
      _pointer = QPointF(event.x, event.y);
      return true;
    case InputType::mouseDown:
      _pointer = QPointF(event.x, event.y);
      // Buttons 0, 1 and 2 take bits 1, 2 and 4, so that releasing one leaves the others down.
      _pressed |= 1 << static_cast<int>(event.button);
      _lastClick = _pointer;
      _lastButton = event.button;
      ++_clicks;
      return true;
    case InputType::mouseUp:
      _pointer = QPointF(event.x, event.y);
      _pressed &= ~(1 << static_cast<int>(event.button));
      return true;
    case InputType::mouseWheel:
      _wheelTotal += event.wheelDelta;
      return true;
    case InputType::keyDown: {
      // A set keeps an auto-repeated key once, so a single keyUp releases it. It goes in before
      // the Control test reads the set.
      _held.insert(event.keyCode);
      _lastKey = event.keyCode;
      const bool control =
          _held.contains(kVkControl) || _held.contains(kVkLControl) || _held.contains(kVkRControl);
      // With Control held, the C key only asks for a copy. Letters are not added here; printable
      // text arrives through keyChar.
      if (control && event.keyCode == kVkC) {
        _copyRequested = true;
      } else if (event.keyCode == kVkBack && !_text.isEmpty()) {
        // A surrogate pair is one character.
        _text.chop(_text.size() > 1 && _text.back().isLowSurrogate() ? 2 : 1);
      } else if (event.keyCode == kVkReturn) {
        appendText(QStringLiteral("\n"));
      }
      return true;
    }
    case InputType::keyUp:
      _held.remove(event.keyCode);
      return true;
    case InputType::keyChar: {
      const char32_t code = static_cast<char32_t>(event.keyCode);
      // Control characters arrive as key presses; a lone surrogate is no character.
      if (code < 0x20 || code == 0x7f || (code >= 0xD800 && code <= 0xDFFF)) return false;
      appendText(QString::fromUcs4(&code, 1));
      return true;
    }
  }
  return false;
}

QImage SyntheticDesktop::render(int monitor, const QDateTime& now) const {
  const QSize size = monitorSize(monitor);
  QImage image(size, QImage::Format_RGB32);
  QPainter p(&image);
  p.setRenderHint(QPainter::Antialiasing);
  const bool text = canDrawText();
  const int w = size.width();
  const int h = size.height();
  // The base for spacing and text size, held at 8 px or more so that small pictures stay legible:
  // 360 lines would give 6.
  const int unit = std::max(8, h / 54);  // 20 px at 1080 lines

  QLinearGradient sky(0, 0, w, h);
  if (monitor == 0) {
    sky.setColorAt(0, QColor(0x1E, 0x6F, 0xB8));
    sky.setColorAt(1, QColor(0x0B, 0x2A, 0x4A));
  } else {
    sky.setColorAt(0, QColor(0x1B, 0x7F, 0x6B));
    sky.setColorAt(1, QColor(0x0E, 0x33, 0x2C));
  }
  // A new QImage holds undefined pixels; this fill covers all of them before anything else is
  // drawn.
  p.fillRect(image.rect(), sky);

  if (text) {
    QFont font(QStringLiteral("Tahoma"));
    font.setPixelSize(unit);
    p.setFont(font);
    p.setPen(QColor(255, 255, 255, 200));
    p.drawText(
        QRect(unit, unit, w - 2 * unit, 2 * unit), Qt::AlignLeft | Qt::AlignVCenter,
        QStringLiteral("%1 — monitor %2 of %3").arg(_label).arg(monitor + 1).arg(_monitorCount));
  }

  if (monitor == 0) {
    // The text box: what the operator typed.
    const QRect editor(w / 12, h / 8, w / 2, h / 2);
    drawWindow(p, editor, QStringLiteral("یادداشت — Notepad"), QColor(0x2B, 0x57, 0x9A), text);
    // Must match the bar height worked out in drawWindow(), or the box would shift against the
    // title bar.
    const int bar = std::max(16, editor.height() / 12);
    const QRect box = editor.adjusted(unit, bar + unit, -unit, -unit);
    p.setPen(QColor(0xC0, 0xC0, 0xC8));
    p.setBrush(Qt::white);
    p.drawRect(box);
    if (text) {
      QFont font(QStringLiteral("Tahoma"));
      font.setPixelSize(unit);
      p.setFont(font);
      p.setPen(Qt::black);
      p.drawText(box.adjusted(unit / 2, unit / 2, -unit / 2, -unit / 2),
                 Qt::AlignLeft | Qt::AlignTop | Qt::TextWrapAnywhere, _text + QStringLiteral("▏"));
    }
    // A report window with bars that do not change.
    const QRect report(w * 5 / 8, h / 5, w / 3, h / 3);
    drawWindow(p, report, QStringLiteral("Sales report"), QColor(0x7A, 0x3E, 0x9D), text);
    const int bars = 6;
    for (int i = 0; i < bars; ++i) {
      const int bw = report.width() / (bars * 2);
      // Heights rise from 2/8 to 7/8 of two thirds of the window: in a window 360 px high, from 60
      // to 210 px.
      const int bh = (report.height() * 2 / 3) * (i + 2) / (bars + 2);
      p.setPen(Qt::NoPen);
      p.setBrush(QColor::fromHsv(200 + i * 20, 160, 200));
      p.drawRect(report.x() + bw / 2 + i * 2 * bw, report.bottom() - unit - bh, bw, bh);
    }
  } else {
    const QRect files(w / 10, h / 8, w / 2, h / 2);
    drawWindow(p, files, QStringLiteral("Received files"), QColor(0x8A, 0x5A, 0x12), text);
    const QRect clip(w * 2 / 3, h / 6, w / 4, h / 4);
    drawWindow(p, clip, QStringLiteral("Clipboard"), QColor(0x55, 0x55, 0x55), text);
    if (text) {
      p.setPen(Qt::black);
      const int bar = std::max(16, files.height() / 12);
      p.drawText(files.adjusted(unit, bar + unit, -unit, -unit), Qt::AlignLeft | Qt::AlignTop,
                 _files.isEmpty() ? QStringLiteral("(none)") : _files.join(QLatin1Char('\n')));
      p.drawText(clip.adjusted(unit, bar + unit, -unit, -unit),
                 Qt::AlignLeft | Qt::AlignTop | Qt::TextWrapAnywhere, _clipboard);
    }
  }

  // Taskbar with the clock, which changes every second.
  const int taskbar = 2 * unit;
  p.fillRect(QRect(0, h - taskbar, w, taskbar), QColor(20, 20, 28, 235));
  const int seconds = now.time().second();
  p.setPen(Qt::NoPen);
  p.setBrush(QColor(0x4F, 0xC3, 0xF7));
  // The strip grows with the seconds: at 1080 lines the taskbar is 40 px, so second 0 shows 3 px
  // and second 59 the full 200.
  p.drawRect(
      QRect(w - taskbar * 6, h - taskbar + 4, (taskbar * 5) * (seconds + 1) / 60, taskbar / 6));
  if (text) {
    p.setPen(Qt::white);
    p.drawText(QRect(w - taskbar * 6, h - taskbar, taskbar * 5, taskbar), Qt::AlignCenter,
               now.toString(QStringLiteral("HH:mm:ss")));
    p.drawText(QRect(unit, h - taskbar, w / 2, taskbar), Qt::AlignVCenter | Qt::AlignLeft,
               QStringLiteral("clicks %1   wheel %2   key 0x%3")
                   .arg(_clicks)
                   .arg(_wheelTotal)
                   .arg(_lastKey, 2, 16, QLatin1Char('0')));
  }

  // Last click and the pointer.
  if (_lastClick.x() >= 0) {
    // Indexed by the button number, so the table needs an entry for each value decodeInput() lets
    // through. The ring is absent until the first press, as _lastClick starts at -1.
    static const QColor buttonColours[] = {QColor(255, 200, 0), QColor(255, 80, 80),
                                           QColor(120, 255, 120)};
    p.setPen(QPen(buttonColours[static_cast<int>(_lastButton)], 3));
    p.setBrush(Qt::NoBrush);
    p.drawEllipse(QPointF(_lastClick.x() * (w - 1), _lastClick.y() * (h - 1)), unit, unit);
  }
  // Scaling by w - 1 puts a fraction of 1.0 on the last pixel column, not one past it.
  const QPointF tip(_pointer.x() * (w - 1), _pointer.y() * (h - 1));
  QPainterPath arrow;
  const double s = unit * 1.2;
  arrow.moveTo(tip);
  arrow.lineTo(tip + QPointF(0, s * 1.4));
  arrow.lineTo(tip + QPointF(s * 0.4, s * 1.05));
  arrow.lineTo(tip + QPointF(s * 0.75, s * 1.6));
  arrow.lineTo(tip + QPointF(s * 0.95, s * 1.5));
  arrow.lineTo(tip + QPointF(s * 0.6, s * 0.95));
  arrow.lineTo(tip + QPointF(s * 1.05, s * 0.95));
  arrow.closeSubpath();
  p.setPen(QPen(Qt::black, 1.5));
  p.setBrush(_pressed == 0 ? Qt::white : QColor(255, 230, 120));
  p.drawPath(arrow);
  p.end();
  return image;
}

}  // namespace qv::devserver
