#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QStringView>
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
// into the clipboard without sending them straight back. The operator may switch it off; a text
// too long to be a clipboard exchange stays where it is, either way.
class ClipboardSync : public QObject {
  Q_OBJECT

 public:
  // The longest text that crosses, in UTF-8 bytes. A long log or a page of code is far below
  // it; beyond it a text is neither sent nor taken (logged once per direction and session).
  static constexpr qsizetype kMaxTextBytes = 1024 * 1024;

  explicit ClipboardSync(ClipboardSyncOptions options = {}, QObject* parent = nullptr);

  // Called with each new local text.
  std::function<void(const ClipboardData&)> onLocalChange;

  // Restarts the poll: the first one runs one interval after the call.
  void start();
  void stop();
  bool isRunning() const { return _pollTimer.isActive(); }

  // Off, nothing is sent or taken. Switched on while polling, the text in the clipboard then
  // counts as seen: what the operator copied while the sync was off never goes to the host.
  void setEnabled(bool on);
  bool isEnabled() const { return _enabled; }

  // A text from the host. False when it was not taken (the sync is off, or the text is too
  // long). Throws when the clipboard cannot be written.
  bool applyRemote(const ClipboardData& data);
  // A ReceiveClipboard message, refused by its length before it is decoded. Throws for a
  // message that does not decode and when the clipboard cannot be written.
  bool applyRemoteMessage(const QByteArray& message);

  // A text from the host as the operator's clipboard gets it: control characters are dropped
  // (pasted into a terminal they would act), tabs and line breaks stay, CRLF and a lone CR
  // becoming LF.
  static QString takenText(QStringView text);

  // Never reset: both carry over into the next session.
  const std::optional<QString>& lastSeen() const { return _lastSeen; }
  const std::optional<QString>& lastRemote() const { return _lastRemote; }

  // One tick of the poll. Throws when the clipboard cannot be read.
  void _poll();  // NOLINT(readability-identifier-naming): the protocol's name

 private:
  void _tick();
  // Logs the first text refused in each direction of a session.
  void _refuse(bool toHost, qsizetype bytes);

  ClipboardSyncOptions _options;
  QTimer _pollTimer;
  bool _enabled = true;
  bool _refusedToHostLogged = false;
  bool _refusedFromHostLogged = false;
  std::optional<QString> _lastSeen;
  std::optional<QString> _lastRemote;
};

}  // namespace qv
