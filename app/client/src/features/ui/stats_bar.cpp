#include "features/ui/stats_bar.h"

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>

#include <cmath>

#include "core/theme/accessibility.h"
#include "core/theme/app_theme.h"
#include "core/theme/text_direction.h"
#include "features/file_transfer/session_transfers.h"
#include "features/ui/session_colors.h"

namespace qv {

using namespace session_colors;

namespace {

QLabel* statLabel(QWidget* parent, const char* objectName, const QColor& color) {
  auto* label = new QLabel(parent);
  label->setObjectName(QString::fromLatin1(objectName));
  label->setTextFormat(Qt::PlainText);  // file names come from outside
  QPalette palette = label->palette();
  palette.setColor(QPalette::WindowText, color);
  label->setPalette(palette);
  markStatus(label);
  return label;
}

// A changed status is spoken; the frame counter is not (it changes with every picture).
void setStatus(QLabel* label, const QString& text) {
  if (label->text() != text) {
    label->setText(text);
    announceChange(label);
  }
}

// A counter changes with every picture. Its label keeps one fixed size while the number keeps
// its count of digits (sized for the widest digit), so a new count repaints the label alone
// instead of laying out the whole bar, and the items beside it stay where they are.
void setCounter(QLabel* label, const QString& text) {
  const QString before = label->text();
  if (text == before) {
    return;
  }
  const auto shape = [](QString t, QChar digit) {
    for (QChar& c : t) {
      if (c.isDigit()) c = digit;
    }
    return t;
  };
  if (label->minimumSize() == label->maximumSize() && shape(before, u'0') == shape(text, u'0')) {
    label->setText(text);
    return;
  }
  const QFontMetrics metrics = label->fontMetrics();
  QChar widest = u'0';
  for (char16_t d = u'1'; d <= u'9'; ++d) {
    if (metrics.horizontalAdvance(QChar(d)) > metrics.horizontalAdvance(widest)) widest = QChar(d);
  }
  label->setMinimumSize(0, 0);
  label->setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
  label->setText(shape(text, widest));
  label->setFixedSize(label->sizeHint());
  label->setText(text);
}

void setColor(QLabel* label, const QColor& color) {
  if (label->palette().color(QPalette::WindowText) == color) {
    return;
  }
  QPalette palette = label->palette();
  palette.setColor(QPalette::WindowText, color);
  label->setPalette(palette);
}

}  // namespace

StatsBar::StatsBar(QWidget* parent) : QFrame(parent) {
  const AppTheme& theme = AppTheme::light();
  setObjectName(QStringLiteral("statsBar"));
  setFixedHeight(44);
  setStyleSheet(QStringLiteral("QFrame#statsBar { background: %1; }").arg(theme.colors().surfaceContainer.name()));
  const QColor text = theme.colors().onSurface;
  _frames = statLabel(this, "statFrames", text);
  _link = statLabel(this, "statConnection", kGreen);
  _link->setCursor(Qt::PointingHandCursor);
  _link->setToolTip(QStringLiteral("جزئیات اتصال"));
  // All ours but numbers and codec names, which Tahoma draws: the invisible marks around the
  // round trip take no fallback font, whose taller line would move the item.
  QFont linkFont = _link->font();
  linkFont.setStyleStrategy(QFont::NoFontMerging);
  _link->setFont(linkFont);
  // The path's details open from the keyboard too.
  _link->setFocusPolicy(Qt::StrongFocus);
  _link->installEventFilter(this);
  _recording = statLabel(this, "statRecording", kRed);
  _send = statLabel(this, "statSend", text);
  _received = statLabel(this, "statReceived", kGreen);
  _role = statLabel(this, "statRole", text);
  _row = new QHBoxLayout(this);
  _row->setContentsMargins(16, 0, 16, 0);
  _row->setSpacing(0);
}

void StatsBar::setFrames(int64_t frames, int64_t recorded) {
  setCounter(_frames, QStringLiteral("فریمها: %1").arg(frames));
  if (_recordingFailure.isEmpty()) {
    setCounter(_recording, QStringLiteral("● ضبط (%1)").arg(recorded));
  }
}

void StatsBar::setRecording(bool recording) {
  if (recording) {
    _recordingFailure.clear();
  }
  _recordingShown = recording || !_recordingFailure.isEmpty();
  _arrange();
}

void StatsBar::setRecordingFailure(const QString& reason) {
  // The reason is the system's message, often not Persian: it keeps its own order.
  _recordingFailure = QStringLiteral("ضبط متوقف شد: %1").arg(isolated(reason));
  // Its own size again, not the counter's.
  _recording->setMinimumSize(0, 0);
  _recording->setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
  setStatus(_recording, _recordingFailure);
  _recordingShown = true;
  _arrange();
}

void StatsBar::setSend(const QString& text) {
  setStatus(_send, text);
  _arrange();
}

void StatsBar::setReceived(const std::optional<QString>& fileName, const std::optional<QString>& failure) {
  if (failure) {
    setStatus(_received, QStringLiteral("دریافت ناموفق: %1").arg(isolated(*failure)));
    setColor(_received, kRed);
  } else {
    setStatus(_received, QStringLiteral("دریافت: %1").arg(isolated(fileName.value_or(QString()))));
    setColor(_received, kGreen);
  }
  _receivedShown = fileName || failure;
  _arrange();
}

void StatsBar::setConnection(const ConnectionSummary& summary) {
  setCounter(_link, summary.text);  // its frames per second and round trip change all the time
  setColor(_link, summary.health == PathHealth::good      ? kGreen
                  : summary.health == PathHealth::warning ? kAmber
                                                          : kRed);
}

void StatsBar::setRole(bool controlling) {
  setStatus(_role, controlling ? QStringLiteral("کنترل فعال") : QStringLiteral("فقط مشاهده"));
}

QWidget* StatsBar::connectionItem() const { return _link; }

bool StatsBar::eventFilter(QObject* watched, QEvent* event) {
  if (watched == _link) {
    if (event->type() == QEvent::MouseButtonRelease) {
      emit connectionDetailsWanted();
      return true;
    }
    if (event->type() == QEvent::KeyPress) {
      const int key = static_cast<QKeyEvent*>(event)->key();
      if (key == Qt::Key_Return || key == Qt::Key_Enter || key == Qt::Key_Space) {
        emit connectionDetailsWanted();
        return true;
      }
    }
  }
  return QFrame::eventFilter(watched, event);
}

void StatsBar::_arrange() {
  QList<QLabel*> shown = {_frames, _link};
  if (_recordingShown) shown << _recording;
  if (!_send->text().isEmpty()) shown << _send;
  if (_receivedShown) shown << _received;
  shown << _role;
  if (shown == _shown) {
    return;
  }
  _shown = shown;
  while (QLayoutItem* item = _row->takeAt(0)) {
    delete item;
  }
  for (QLabel* label : {_frames, _link, _recording, _send, _received, _role}) {
    label->setVisible(shown.contains(label));
  }
  for (qsizetype i = 0; i < shown.size(); ++i) {
    if (i > 0) _row->addStretch(1);
    _row->addWidget(shown[i]);
  }
}

QString StatsBar::sendStateText(SendState state, const QString& fileName) {
  switch (state) {
    case SendState::sending:
      return QStringLiteral("در حال ارسال...");
    case SendState::sent:
      // A file name from the operator's disk: it keeps its own order inside the sentence.
      return QStringLiteral("ارسال شد: ") + isolated(fileName);
    case SendState::failed:
      return QStringLiteral("ارسال ناموفق");
    case SendState::none:
      break;
  }
  return {};
}

QString StatsBar::sendText(const std::optional<double>& progress, const std::optional<QString>& status) {
  if (progress) {
    return QStringLiteral("ارسال فایل: %1٪").arg(std::lround(*progress * 100));  // rounded, not cut
  }
  return status.value_or(QString());
}

}  // namespace qv
