/*
 * Carries clipboard text both ways between the local clipboard and the host. The timer's tick runs
 * _poll, which passes a local text to onLocalChange when it differs from both _lastSeen and
 * _lastRemote. In the other direction applyRemoteMessage decodes and hands over to applyRemote,
 * which cleans the text, writes it and records it in both fields. That shared pair keeps a text
 * from bouncing between the two sides. Failures while polling are reported and the timer goes on,
 * whereas failures while applying reach the caller.
 */
#include "features/file_transfer/clipboard_sync.h"

#include <QClipboard>
#include <QGuiApplication>

#include <exception>
#include <stdexcept>
#include <utility>

#include "common/report_unhandled.h"

namespace qv {

namespace {

QClipboard* systemClipboard() {
  // The clipboard needs a GUI application: under a plain QCoreApplication, or none, the cast gives
  // null and the caller gets the exception below.
  QClipboard* clipboard = qobject_cast<QGuiApplication*>(QCoreApplication::instance())
                              ? QGuiApplication::clipboard()
                              : nullptr;
  if (!clipboard) {
    throw std::runtime_error("no system clipboard");
  }
  return clipboard;
}

// True when `text` takes more than `limit` bytes in UTF-8; counted without converting it.
bool utf8LongerThan(QStringView text, qsizetype limit) {
  if (text.size() > limit) {
    return true;  // at least one byte per UTF-16 unit
  }
  // With a limit of 4, "aé€" passes the first test with 3 units but counts 1 + 2 + 3 = 6 bytes
  // here.
  qsizetype bytes = 0;
  for (const QChar c : text) {
    const char16_t u = c.unicode();
    // A surrogate pair is four bytes: two for each half.
    bytes += u < 0x80 ? 1 : (u < 0x800 || c.isSurrogate()) ? 2 : 3;
  }
  return bytes > limit;
}

}  // namespace

ClipboardSync::ClipboardSync(ClipboardSyncOptions options, QObject* parent)
    : QObject(parent), _options(std::move(options)) {
  if (!_options.readText) {
    _options.readText = [] { return systemClipboard()->text(QClipboard::Clipboard); };
  }
  if (!_options.writeText) {
    _options.writeText = [](const QString& text) { systemClipboard()->setText(text, QClipboard::Clipboard); };
  }
  _pollTimer.setInterval(_options.pollInterval);
  connect(&_pollTimer, &QTimer::timeout, this, &ClipboardSync::_tick);
}

void ClipboardSync::start() {
  _pollTimer.stop();
  _pollTimer.start();
  _refusedToHostLogged = false;
  _refusedFromHostLogged = false;
}

void ClipboardSync::stop() { _pollTimer.stop(); }

void ClipboardSync::setEnabled(bool on) {
  if (on == _enabled) {
    return;
  }
  _enabled = on;
  if (!on || !isRunning()) {
    return;
  }
  try {
    // An empty or failed read leaves _lastSeen as it was, and the sync stays switched on.
    const QString text = _options.readText();
    if (!text.isEmpty()) {
      _lastSeen = text;
    }
  } catch (...) {
    reportUnhandled("ClipboardSync.setEnabled", std::current_exception());
  }
}

void ClipboardSync::_tick() {
  // A failed read is reported; the timer keeps running.
  try {
    _poll();
  } catch (...) {
    reportUnhandled("ClipboardSync._poll", std::current_exception());
  }
}

void ClipboardSync::_poll() {
  if (!_enabled) {
    return;
  }
  const QString text = _options.readText();
  if (text.isEmpty() || text == _lastSeen) {
    return;
  }
  if (text == _lastRemote) {
    return;  // the host's own text coming back
  }
  // Recorded before the length check and the callback, so an overlong text is not measured again
  // at the next tick, and a text whose callback throws is not offered again.
  _lastSeen = text;
  if (utf8LongerThan(text, kMaxTextBytes)) {
    _refuse(true, text.toUtf8().size());
    return;
  }
  if (onLocalChange) {
    onLocalChange(ClipboardData{ClipboardContentType::text, text});
  }
}

bool ClipboardSync::applyRemoteMessage(const QByteArray& message) {
  if (!_enabled) {
    return false;
  }
  // One byte of content type, then the text's UTF-8.
  if (message.size() - 1 > kMaxTextBytes) {
    _refuse(false, message.size() - 1);
    return false;
  }
  return applyRemote(ClipboardCodec::decode(message));
}

bool ClipboardSync::applyRemote(const ClipboardData& data) {
  if (!_enabled) {
    return false;
  }
  if (utf8LongerThan(data.text, kMaxTextBytes)) {
    _refuse(false, data.text.toUtf8().size());
    return false;
  }
  // Compared and remembered in its cleaned form, since that is what goes into the clipboard; the
  // raw text could look like a new local one at the next poll.
  const QString text = takenText(data.text);
  if (text == _lastRemote) {
    return true;
  }
  // Written first: a failed write leaves the state as it was, so the same text is tried again.
  _options.writeText(text);
  _lastRemote = text;
  _lastSeen = text;
  return true;
}

QString ClipboardSync::takenText(QStringView text) {
  QString out;
  out.reserve(text.size());
  for (qsizetype i = 0; i < text.size(); ++i) {
    const QChar c = text[i];
    // Each break gives one line feed: "a\r\nb\rc" becomes "a\nb\nc".
    if (c == u'\r') {
      out.append(u'\n');
      if (i + 1 < text.size() && text[i + 1] == u'\n') {
        ++i;
      }
    } else if (c == u'\t' || c == u'\n' || c.category() != QChar::Other_Control) {
      out.append(c);
    }
  }
  return out;
}

void ClipboardSync::_refuse(bool toHost, qsizetype bytes) {
  bool& logged = toHost ? _refusedToHostLogged : _refusedFromHostLogged;
  if (logged) {
    return;
  }
  logged = true;
  qWarning("Clipboard text of %lld bytes %s: longer than %lld bytes (logged once per session)",
           static_cast<long long>(bytes), toHost ? "not sent to the host" : "from the host not taken",
           static_cast<long long>(kMaxTextBytes));
}

}  // namespace qv
