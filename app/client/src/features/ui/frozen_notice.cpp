/*
 * Shows a label over a stopped picture and rewrites its text once a second. setLink() freezes it
 * when the link drops but does not unfreeze it; that takes pictureArrived() with the link back.
 */
#include "features/ui/frozen_notice.h"

#include <QDateTime>
#include <QTimer>

namespace qv {

FrozenNotice::FrozenNotice(QWidget* parent) : QLabel(parent), _clock(new QTimer(this)) {
  setObjectName(QStringLiteral("frozenNotice"));
  setTextFormat(Qt::PlainText);
  setAlignment(Qt::AlignCenter);
  setStyleSheet(QStringLiteral(
      "QLabel#frozenNotice { background: rgba(0, 0, 0, 170); color: white; border-radius: 8px; padding: 12px 20px; }"));
  hide();
  _clock->setInterval(1000);
  connect(_clock, &QTimer::timeout, this, &FrozenNotice::_show);
}

void FrozenNotice::setLink(bool online, std::optional<qint64> downSince) {
  _online = online;
  _downSince = downSince;
  if (!online) {
    _frozen = true;
  }
  _show();
}

void FrozenNotice::pictureArrived() {
  // A picture delivered while the link is still down leaves the notice up.
  if (_frozen && _online) {
    _frozen = false;
    _show();
  }
}

void FrozenNotice::_show() {
  if (!_frozen) {
    _clock->stop();
    hide();
    return;
  }
  // Down: how long; back: the notice stays until the first fresh picture.
  QString text;
  if (_downSince) {
    // Whole seconds, rounded down: 12,500 ms reads as 12.
    const qint64 seconds = (QDateTime::currentMSecsSinceEpoch() - *_downSince) / 1000;
    text = QStringLiteral("تصویر متوقف است؛ در حال اتصال دوباره به سرور (%1 ثانیه)").arg(seconds);
  } else {
    text = QStringLiteral("اتصال برقرار شد؛ در انتظار تصویر تازه...");
  }
  setText(text);
  setAccessibleName(text);
  show();
  raise();
  // Starting a running timer would begin its second again, so repeated setLink() calls could hold
  // back the tick.
  if (!_clock->isActive()) {
    _clock->start();
  }
}

}  // namespace qv
