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
  QClipboard* clipboard = qobject_cast<QGuiApplication*>(QCoreApplication::instance())
                              ? QGuiApplication::clipboard()
                              : nullptr;
  if (!clipboard) {
    throw std::runtime_error("no system clipboard");
  }
  return clipboard;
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
}

void ClipboardSync::stop() { _pollTimer.stop(); }

void ClipboardSync::_tick() {
  // A failed read is reported; the timer keeps running.
  try {
    _poll();
  } catch (...) {
    reportUnhandled("ClipboardSync._poll", std::current_exception());
  }
}

void ClipboardSync::_poll() {
  const QString text = _options.readText();
  if (text.isEmpty() || text == _lastSeen) {
    return;
  }
  if (text == _lastRemote) {
    return;  // the host's own text coming back
  }
  _lastSeen = text;
  if (onLocalChange) {
    onLocalChange(ClipboardData{ClipboardContentType::text, text});
  }
}

void ClipboardSync::applyRemote(const ClipboardData& data) {
  if (data.text == _lastRemote) {
    return;
  }
  // Written first: a failed write leaves the state as it was, so the same text is tried again.
  _options.writeText(data.text);
  _lastRemote = data.text;
  _lastSeen = data.text;
}

}  // namespace qv
