#pragma once

#include <QObject>
#include <QString>
#include <QTimer>

#include <chrono>
#include <functional>
#include <optional>

#include "codecs/clipboard_codec.h"

namespace qv {

struct ClipboardSyncOptions {
  std::chrono::milliseconds pollInterval{1500};
  // The system clipboard's plain text (empty when it holds none) and its writer. Unset: the
  // application clipboard, on X11 the CLIPBOARD selection. Tests put in their own.
  std::function<QString()> readText;
  std::function<void(const QString&)> writeText;
};

// Keeps the operator's clipboard text and the host's in step while a relay is joined: polls the
// local clipboard, hands each new local text to onLocalChange and writes texts from the host
// into the clipboard without sending them straight back.
class ClipboardSync : public QObject {
  Q_OBJECT

 public:
  explicit ClipboardSync(ClipboardSyncOptions options = {}, QObject* parent = nullptr);

  // Called with each new local text.
  std::function<void(const ClipboardData&)> onLocalChange;

  // Restarts the poll: the first one runs one interval after the call.
  void start();
  void stop();
  bool isRunning() const { return _pollTimer.isActive(); }

  // A text from the host. Throws when the clipboard cannot be written.
  void applyRemote(const ClipboardData& data);

  // Never reset: both carry over into the next session.
  const std::optional<QString>& lastSeen() const { return _lastSeen; }
  const std::optional<QString>& lastRemote() const { return _lastRemote; }

  // One tick of the poll. Throws when the clipboard cannot be read.
  void _poll();

 private:
  void _tick();

  ClipboardSyncOptions _options;
  QTimer _pollTimer;
  std::optional<QString> _lastSeen;
  std::optional<QString> _lastRemote;
};

}  // namespace qv
