#pragma once
// The picture of a simulated host: a synthetic desktop per monitor (windows, a clock, a text box
// with what the operator typed, a pointer that follows the operator's mouse), and the state that
// the operator's input changes.

#include <QDateTime>
#include <QImage>
#include <QList>
#include <QPointF>
#include <QSet>
#include <QSize>
#include <QString>
#include <QStringList>

#include <optional>

#include "codecs/input_codec.h"

namespace qv::devserver {

class SyntheticDesktop {
 public:
  SyntheticDesktop(QString label, int monitorCount, QSize primarySize);

  int monitorCount() const { return _monitorCount; }
  QSize monitorSize(int monitor) const;

  // Applies one input message; true when the picture changes.
  bool apply(const InputEvent& event);
  // Set when an operator shortcut copies the text box (Control+C); taken by the host.
  bool takeCopyRequest();

  QImage render(int monitor, const QDateTime& now) const;

  const QString& typedText() const { return _text; }
  void setTypedText(QString text);
  void appendText(const QString& text);
  QPointF pointer() const { return _pointer; }
  int clickCount() const { return _clicks; }
  int wheelTotal() const { return _wheelTotal; }
  const QSet<int>& heldKeys() const { return _held; }
  void setClipboard(QString text) { _clipboard = std::move(text); }
  const QString& clipboard() const { return _clipboard; }
  void setFiles(QStringList names) { _files = std::move(names); }

  static constexpr qsizetype kMaxText = 4000;

 private:
  QString _label;
  int _monitorCount;
  QSize _primary;
  QString _text;
  QPointF _pointer{0.5, 0.5};
  QPointF _lastClick{-1, -1};
  MouseButton _lastButton = MouseButton::left;
  int _pressed = 0;  // one bit per MouseButton
  int _clicks = 0;
  int _wheelTotal = 0;
  QSet<int> _held;
  int _lastKey = 0;
  bool _copyRequested = false;
  QString _clipboard;
  QStringList _files;
};

// Reads one 16-byte input message; nothing for a wrong size or an unknown type or button.
std::optional<InputEvent> decodeInput(const QByteArray& bytes);

}  // namespace qv::devserver
