/*
 * Shows a recorded session together with its journal: the picture, the chat, a bar with event
 * markers, and a report built from them. PlayerPage::open() loads the recording, finds its
 * journal, and moves each event onto the recording's clock by subtracting _journalMs. After that,
 * the buttons and the Timeline only ask the player to play, pause or seek, and the player's
 * signals move the bar, the time label and the chat row. Reports drive the same player through a
 * series of seeks, so it is paused first and put back at the end.
 */
#include "features/player/player_page.h"

#include <QComboBox>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QListWidget>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QTextDocument>
#include <QToolTip>
#include <QVBoxLayout>

#include "common/detached.h"
#include "core/storage/app_folders.h"
#include "core/theme/accessibility.h"
#include "core/theme/app_theme.h"
#include "core/theme/text_direction.h"
#include "features/journal/journal_file.h"
#include "features/journal/recording_index.h"
#include "features/session/picture_decoder.h"
#include "features/session/remote_screen.h"

namespace qv {

namespace {

// A time in the recording as h:mm:ss, kept left to right inside a Persian line.
QString clockText(qint64 ms) {
  // Negative times show as 0:00:00, which happens for chat written before the recording began.
  // 3725000 ms is 3725 s and reads 1:02:05.
  const qint64 s = std::max<qint64>(ms, 0) / 1000;
  return isolatedLeftToRight(QStringLiteral("%1:%2:%3")
                                 .arg(s / 3600)
                                 .arg(s / 60 % 60, 2, 10, QLatin1Char('0'))
                                 .arg(s % 60, 2, 10, QLatin1Char('0')));
}

// Where playback stands and how long the recording is, read as one left-to-right piece.
QString positionText(qint64 ms, qint64 durationMs) {
  return isolatedLeftToRight(QStringLiteral("%1 / %2").arg(clockText(ms), clockText(durationMs)));
}

// The timeline's kind of an event, or empty for events it does not show.
QString markerKind(const QString& event) {
  if (event == QLatin1String("chat")) return QStringLiteral("chat");
  if (event == QLatin1String("fileSent") || event == QLatin1String("fileReceived")) return QStringLiteral("file");
  if (event == QLatin1String("controlChanged") || event == QLatin1String("roleChanged")) return QStringLiteral("control");
  if (event == QLatin1String("pathChanged")) return QStringLiteral("path");
  if (event == QLatin1String("reconnecting") || event == QLatin1String("reconnected")) return QStringLiteral("connection");
  return {};
}

// The last colour serves the connection kind: open() makes no marker for an event whose kind is
// empty.
QColor markerColour(const QString& kind) {
  if (kind == QLatin1String("chat")) return QColor(0x1e, 0x88, 0xe5);
  if (kind == QLatin1String("file")) return QColor(0x43, 0xa0, 0x47);
  if (kind == QLatin1String("control")) return QColor(0xfb, 0x8c, 0x00);
  if (kind == QLatin1String("path")) return QColor(0x8e, 0x24, 0xaa);
  return QColor(0xe5, 0x39, 0x35);
}

// Pixels. Both the margin at each end of the bar and the farthest a pointer may be from a marker
// to hit it, so markers at the very ends can be reached from either side.
constexpr int kMarkerReach = 5;

}  // namespace

// ---------------------------------------------------------------- timeline

Timeline::Timeline(QWidget* parent) : QWidget(parent) {
  // Without tracking, move events come only while a button is held, and hovering would show no
  // tooltip.
  setMouseTracking(true);
  setFocusPolicy(Qt::StrongFocus);
  setMinimumHeight(36);
  setAccessibleName(QStringLiteral("خط زمان ضبط"));
}

void Timeline::setDuration(qint64 ms) {
  // Never negative, since keyPressEvent() clamps to 0.._duration and std::clamp needs its bounds
  // in order.
  _duration = std::max<qint64>(ms, 0);
  update();
}

void Timeline::setPosition(qint64 ms) {
  _position = ms;
  update();
}

void Timeline::setMarkers(QList<TimelineMarker> markers) {
  _markers = std::move(markers);
  update();
}

// Places a time on the bar. At width 410 the span is 400; with a duration of 60000, 15000 ms lies
// 100 pixels along, so x is 105 left to right and 305 right to left. Times outside the recording
// land on the nearer end, and a zero duration puts everything at the start.
int Timeline::xFor(qint64 ms) const {
  const int span = std::max(1, width() - 2 * kMarkerReach);
  const double f = _duration > 0 ? std::clamp(static_cast<double>(ms) / _duration, 0.0, 1.0) : 0.0;
  const int along = static_cast<int>(f * span);
  // Right to left: the start is on the right.
  return layoutDirection() == Qt::RightToLeft ? width() - kMarkerReach - along : kMarkerReach + along;
}

// The inverse of xFor(), to within a pixel: in the same right-to-left bar, x 305 is 100 pixels
// along and gives 15000 ms. A click in the margins counts as the start or the end.
qint64 Timeline::_msAt(int x) const {
  const int span = std::max(1, width() - 2 * kMarkerReach);
  const int along = layoutDirection() == Qt::RightToLeft ? width() - kMarkerReach - x : x - kMarkerReach;
  return static_cast<qint64>(std::clamp(static_cast<double>(along) / span, 0.0, 1.0) * _duration);
}

int Timeline::markerAt(int x) const {
  int best = -1;
  // One more than the reach, so that the strict comparison below still accepts a marker exactly
  // kMarkerReach away. Between markers equally near, the first in the list wins.
  int bestDistance = kMarkerReach + 1;
  for (int i = 0; i < _markers.size(); ++i) {
    const int d = std::abs(xFor(_markers[i].ms) - x);
    if (d < bestDistance) {
      best = i;
      bestDistance = d;
    }
  }
  return best;
}

void Timeline::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const int mid = height() / 2;
  p.fillRect(QRect(kMarkerReach, mid - 3, width() - 2 * kMarkerReach, 6), palette().mid());
  const int start = xFor(0);
  const int now = xFor(_position);
  // Right to left, the current position is left of the start, hence the min and max. A QRect made
  // from two points includes both corners, so mid - 3 to mid + 2 is the same six rows as the bar
  // beneath.
  p.fillRect(QRect(QPoint(std::min(start, now), mid - 3), QPoint(std::max(start, now), mid + 2)), palette().highlight());
  for (const TimelineMarker& m : _markers) {
    p.setPen(Qt::NoPen);
    p.setBrush(markerColour(m.kind));
    p.drawRect(QRect(xFor(m.ms) - 2, mid - 12, 4, 24));
  }
  p.setBrush(palette().text());
  p.drawEllipse(QPoint(now, mid), 6, 6);
  if (hasFocus()) {
    p.setPen(palette().highlight().color());
    p.setBrush(Qt::NoBrush);
    p.drawRect(rect().adjusted(0, 0, -1, -1));
  }
}

void Timeline::mouseMoveEvent(QMouseEvent* event) {
  const int i = markerAt(event->position().toPoint().x());
  if (i >= 0) {
    // Chat and file names come from outside: shown as they are, never as markup.
    QToolTip::showText(event->globalPosition().toPoint(),
                       Qt::convertFromPlainText(QStringLiteral("%1 — %2").arg(clockText(_markers[i].ms), _markers[i].text)),
                       this);
  } else {
    QToolTip::hideText();
  }
}

void Timeline::mousePressEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton) {
    return;
  }
  const int x = event->position().toPoint().x();
  const int i = markerAt(x);
  // A hit marker gives its own exact time rather than the pixel's. The bar itself does not move
  // here: it follows when the player reports the new position through setPosition().
  emit seekRequested(i >= 0 ? _markers[i].ms : _msAt(x));
}

void Timeline::keyPressEvent(QKeyEvent* event) {
  // The arrow pointing towards the start goes back; in right to left that is the right arrow.
  const bool rtl = layoutDirection() == Qt::RightToLeft;
  if (event->key() == Qt::Key_Left || event->key() == Qt::Key_Right) {
    // Right to left, the right key compares true with true and goes back; left to right, the left
    // key compares false with false and goes back too.
    const bool back = (event->key() == Qt::Key_Right) == rtl;
    emit seekRequested(std::clamp<qint64>(_position + (back ? -5000 : 5000), 0, _duration));
    return;
  }
  // Other keys go to the base class, which ignores them so that the parent widget can take them.
  QWidget::keyPressEvent(event);
}

// ---------------------------------------------------------------- page

PlayerPage::PlayerPage(NativeH264Decoder* h264Decoder, QWidget* parent, QString sessionsFolder)
    : QWidget(parent), _player(h264Decoder),
      _sessionsFolder(sessionsFolder.isEmpty() ? AppFolders::current().sessionsFolder() : std::move(sessionsFolder)) {
  setObjectName(QStringLiteral("playerPage"));
  const AppTheme& theme = AppTheme::light();
  setFont(theme.pixelFont(14));
  setLayoutDirection(Qt::RightToLeft);

  auto* back = new QPushButton(QStringLiteral("بازگشت"), this);
  back->setAccessibleName(QStringLiteral("بازگشت به فهرست"));
  // The file name and the notices (which name files) are shown as text, never as markup.
  _title = new QLabel(this);
  _title->setTextFormat(Qt::PlainText);
  _title->setFont(theme.pixelFont(16, QFont::Bold));
  _report = new QPushButton(QString::fromUtf8(reportText), this);
  _report->setAccessibleName(QStringLiteral("ذخیرهٔ گزارش جلسه به صورت PDF و HTML"));
  auto* top = new QHBoxLayout;
  top->addWidget(_title, 1);
  top->addWidget(_report);
  top->addWidget(back);

  _notice = new QLabel(this);
  _notice->setTextFormat(Qt::PlainText);
  _notice->setWordWrap(true);
  _notice->setObjectName(QStringLiteral("playerNotice"));
  markStatus(_notice);

  // The surface of a live session, given an input callback that does nothing and made
  // non-interactive, since there is no remote side to control.
  _viewer = new ViewerSurface(&_player.source(), [](const InputEvent&) {}, this);
  _viewer->setInteractive(false);
  _chat = new QListWidget(this);
  _chat->setAccessibleName(QStringLiteral("گفتگوی جلسه"));
  _chat->setFont(theme.pixelFont(13));
  _chat->setWordWrap(true);
  _chat->setMaximumWidth(300);
  auto* middle = new QHBoxLayout;
  middle->addWidget(_viewer, 1);
  middle->addWidget(_chat);

  _play = new QPushButton(QStringLiteral("پخش"), this);
  _play->setAccessibleName(QStringLiteral("پخش یا مکث"));
  _speed = new QComboBox(this);
  _speed->setAccessibleName(QStringLiteral("سرعت پخش"));
  for (const int s : {1, 2, 4, 8}) {
    // The number is kept as the item's data because the label is written in the locale's digits
    // and is not read back.
    _speed->addItem(QStringLiteral("%1×").arg(QLocale().toString(s)), s);
  }
  _timeline = new Timeline(this);
  _time = new QLabel(this);
  _time->setTextFormat(Qt::PlainText);
  _time->setAccessibleName(QStringLiteral("زمان پخش"));
  auto* controls = new QHBoxLayout;
  controls->addWidget(_play);
  controls->addWidget(_speed);
  controls->addWidget(_timeline, 1);
  controls->addWidget(_time);

  auto* column = new QVBoxLayout(this);
  column->addLayout(top);
  column->addWidget(_notice);
  column->addLayout(middle, 1);
  column->addLayout(controls);

  connect(back, &QPushButton::clicked, this, [this] {
    _player.pause();
    emit closeRequested();
  });
  connect(_play, &QPushButton::clicked, this, [this] { _player.isPlaying() ? _player.pause() : _player.play(); });
  // Connected after the items are added: adding the first one changes the current index, which
  // would otherwise already call setSpeed().
  connect(_speed, &QComboBox::currentIndexChanged, this, [this] { _player.setSpeed(_speed->currentData().toInt()); });
  connect(_timeline, &Timeline::seekRequested, this,
          [this](qint64 ms) { startDetached(_player.seek(ms), "seeking the recording"); });
  connect(_report, &QPushButton::clicked, this, [this] { startDetached(_askAndSaveReport(), "saving the report"); });
  connect(&_player, &RecordingPlayer::stateChanged, this, &PlayerPage::_refresh);
  connect(&_player, &RecordingPlayer::positionChanged, this, [this](qint64 ms) {
    _timeline->setPosition(ms);
    _time->setText(positionText(ms, _player.durationMs()));
    _followChat(ms);
  });
  // Last, because it touches the buttons and the notice, which must exist by now.
  _refresh();
}

// Tries the journal named by the index first, then searches the folder. A refused journal does not
// end the search, so `refused` can be filled while a path found in the folder is returned.
QString PlayerPage::journalFor(const QString& recordingPath, const QString& sessionsFolder, QString* refused) {
  if (refused) {
    refused->clear();
  }
  // The index is a file the operator may have been sent: the journal it names is read only
  // when it is one of this console's own.
  const std::optional<RecordingIndex> index = RecordingIndex::read(RecordingIndex::pathFor(recordingPath));
  if (index && !index->journalPath.isEmpty()) {
    const JournalPlace place = checkJournalPlace(index->journalPath, sessionsFolder);
    if (place == JournalPlace::usable) {
      return index->journalPath;
    }
    if (refused && place != JournalPlace::missing) {
      QString named = QDir::toNativeSeparators(index->journalPath);
      // A path from the index can be of any length, so the notice shows its first 200 characters
      // and an ellipsis.
      if (named.size() > 200) {
        named = named.left(200) + QChar(0x2026);
      }
      // Isolated, so a path of another direction keeps its own order in the sentence.
      named = isolated(named);
      switch (place) {
        case JournalPlace::outside:
          *refused = QStringLiteral("رویدادنامه‌ای که فهرست این ضبط نام می‌برد (%1) بیرون از پوشهٔ جلسه‌های این برنامه است و باز نشد.").arg(named);
          break;
        case JournalPlace::notRegular:
          *refused = QStringLiteral("رویدادنامه‌ای که فهرست این ضبط نام می‌برد (%1) پروندهٔ معمولی نیست و باز نشد.").arg(named);
          break;
        case JournalPlace::tooLarge:
          *refused = QStringLiteral("رویدادنامه‌ای که فهرست این ضبط نام می‌برد (%1) بزرگ‌تر از %2 مگابایت است و باز نشد.")
                         .arg(named, QString::number(kMaxJournalBytes / 1024 / 1024));
          break;
        // Neither gets here, as usable has returned and missing is filtered out above; they are
        // listed so that the switch covers the whole enum.
        case JournalPlace::usable:
        case JournalPlace::missing:
          break;
      }
    }
  }
  // Only the file name is compared, so a recording moved to another folder still finds its
  // journal.
  const QString name = QFileInfo(recordingPath).fileName();
  const QDir dir(sessionsFolder);
  // QDir::Time puts the newest first, so if several journals name the same file, the most recently
  // changed one is taken.
  for (const QString& journal : dir.entryList({QStringLiteral("*.jsonl")}, QDir::Files, QDir::Time)) {
    const QString path = dir.filePath(journal);
    if (checkJournalPlace(path, sessionsFolder) != JournalPlace::usable) {
      continue;  // a link out of the folder, a pipe, a file no journal grows to
    }
    for (const QJsonObject& e : readJsonLines(path).objects) {
      if (e.value(QStringLiteral("event")).toString() == QLatin1String("recordingStarted") &&
          e.value(QStringLiteral("file")).toString() == name) {
        return path;
      }
    }
  }
  return {};
}

// Resets everything tied to the previous recording even when the new one fails to open, so that no
// old chat or markers stay beside the error.
bool PlayerPage::open(const QString& path) {
  setDirectedText(_title, QFileInfo(path).fileName());
  const bool ok = _player.open(path);
  _events.clear();
  _chat->clear();
  _chatTimes.clear();
  _journalPath.clear();
  _journalNote.clear();
  _journalMs = 0;
  QList<TimelineMarker> markers;
  if (ok) {
    _journalPath = journalFor(path, _sessionsFolder, &_journalNote);
    // Said only when the search found no other journal either; otherwise the note stands alone and
    // the events are shown.
    if (!_journalNote.isEmpty() && _journalPath.isEmpty()) {
      _journalNote += QStringLiteral(" ضبط بدون رویدادهای جلسه پخش می‌شود.");
    }
    // The offset stored in the index takes precedence; the journal is searched for one only when
    // there is no index.
    if (_player.file()->index()) {
      _journalMs = _player.file()->index()->journalMs;
    }
    if (!_journalPath.isEmpty()) {
      _events = readJsonLines(_journalPath).objects;
      // Without an index, the recording's start in the journal places the events.
      const QString name = QFileInfo(path).fileName();
      for (const QJsonObject& e : _events) {
        if (!_player.file()->index() && e.value(QStringLiteral("event")).toString() == QLatin1String("recordingStarted") &&
            e.value(QStringLiteral("file")).toString() == name) {
          _journalMs = e.value(QStringLiteral("ms")).toInteger();  // checked by the reader
        }
      }
    }
    for (const QJsonObject& e : _events) {
      // With the recording started at 12000 on the journal's clock, an event at 15500 falls at
      // 3500 in the recording.
      const qint64 at = e.value(QStringLiteral("ms")).toInteger() - _journalMs;
      const QString kind = markerKind(e.value(QStringLiteral("event")).toString());
      if (kind == QLatin1String("chat")) {
        // The sender's name and the message come from outside: each reads in its own direction.
        auto* item = new QListWidgetItem(QStringLiteral("%1  %2: %3")
                                             .arg(clockText(at), isolated(e.value(QStringLiteral("sender")).toString()),
                                                  isolated(e.value(QStringLiteral("text")).toString())));
        _chat->addItem(item);
        // Kept in step with the list: entry i is the time of row i, which _followChat() relies on.
        // Chat from outside the recording is listed too, though it gets no marker.
        _chatTimes.append(at);
      }
      if (!kind.isEmpty() && at >= 0 && at <= _player.durationMs()) {
        markers.append({at, kind, SessionReport::describe(e)});
      }
    }
  }
  _timeline->setDuration(_player.durationMs());
  _timeline->setMarkers(markers);
  _timeline->setPosition(0);
  _time->setText(positionText(0, _player.durationMs()));
  // The player already emitted stateChanged inside its own open(), before the journal note was
  // known, so the notice has to be worked out again.
  _refresh();
  if (ok) {
    // Frames recorded before the first key frame have no whole picture to show.
    startDetached(_player.seek(_player.file()->firstKeyFrameMs()), "showing the first picture");
  }
  return ok;
}

void PlayerPage::_refresh() {
  const bool playable = _player.file() && !_player.file()->frames().isEmpty();
  _play->setText(_player.isPlaying() ? QStringLiteral("مکث") : QStringLiteral("پخش"));
  _play->setEnabled(playable);
  _speed->setEnabled(playable);
  // Needs only an open file: for a recording without frames, buildReport() still returns the
  // journal's part.
  _report->setEnabled(_player.file() != nullptr);
  const QString notice = _noticeText();
  // Play, pause and speed changes come through here too; comparing first keeps an unchanged notice
  // from being announced again.
  if (_notice->text() != notice) {
    _notice->setText(notice);
    announceChange(_notice);
  }
  _notice->setVisible(!notice.isEmpty());
}

QString PlayerPage::_noticeText() const {
  // With no open file the player's message is the reason it failed, and it stands alone.
  if (_journalNote.isEmpty() || !_player.file()) {
    return _player.message();
  }
  return _player.message().isEmpty() ? _journalNote : _player.message() + QLatin1Char(' ') + _journalNote;
}

// Selects the last row whose time has come. The whole list is scanned, so the times need not be
// sorted.
void PlayerPage::_followChat(qint64 ms) {
  int row = -1;
  for (int i = 0; i < _chatTimes.size(); ++i) {
    if (_chatTimes[i] <= ms) row = i;
  }
  // Acts only when the row changes, so the reader can scroll the chat between two messages without
  // being pulled back at each position update.
  if (row >= 0 && row != _chat->currentRow()) {
    _chat->setCurrentRow(row);
    _chat->scrollToItem(_chat->item(row));
  }
}

QCoro::Task<> PlayerPage::_askAndSaveReport() {
  // The page can be destroyed while the file dialog runs its own event loop or while the report is
  // being built, so it is checked after both.
  QPointer<PlayerPage> self(this);
  // Only the last suffix is replaced: a.b.qvrec suggests a.b.pdf.
  const QString suggested = QFileInfo(_player.file() ? _player.file()->path() : QString()).completeBaseName() + QStringLiteral(".pdf");
  const QString path = QFileDialog::getSaveFileName(this, QString::fromUtf8(reportText), suggested,
                                                    QStringLiteral("PDF (*.pdf)"));
  if (!self || path.isEmpty()) {
    co_return;
  }
  QString error;
  const bool ok = co_await saveReport(path, &error);
  if (self) {
    // Written straight to the label, not through _noticeText(), so it lasts until the next
    // _refresh(). It comes after the save because the pausing and resuming in buildReport()
    // refresh the notice themselves.
    _notice->setText(ok ? QStringLiteral("گزارش ذخیره شد: %1").arg(isolated(QDir::toNativeSeparators(path)))
                     : QStringLiteral("گزارش ذخیره نشد: %1").arg(isolated(error)));
    _notice->setVisible(true);
    announceChange(_notice);
  }
}

// `pdfPath` is taken by value, since the coroutine suspends and a reference could outlive the
// caller's string. `error` must stay valid until the task ends.
QCoro::Task<bool> PlayerPage::saveReport(QString pdfPath, QString* error) {
  QPointer<PlayerPage> self(this);
  SessionReport report = co_await buildReport(&_player, _journalPath, _journalMs);
  if (!self) {
    co_return false;
  }
  // Without a journal nothing has named the recording, so the file's own name is used.
  if (report.recordingName.isEmpty() && _player.file()) {
    report.recordingName = QFileInfo(_player.file()->path()).fileName();
  }
  co_return report.writePdfAndHtml(pdfPath, error);
}

QImage snapshot(const RemoteScreenSource& source, int side) {
  const qint64 w = source.remoteWidth();
  const qint64 h = source.remoteHeight();
  if (w <= 0 || h <= 0 || w > kMaxPictureSide || h > kMaxPictureSide || !source.picture()) {
    return {};
  }
  // Inside the square whatever the screen's shape: at a fixed width a 16 × 16384 screen would
  // make a picture of 655360 rows.
  const QSize size = QSize(static_cast<int>(w), static_cast<int>(h)).scaled(side, side, Qt::KeepAspectRatio).expandedTo(QSize(1, 1));
  QImage out(size, QImage::Format_RGB32);
  out.fill(Qt::black);
  QPainter p(&out);
  RemoteScreenPainter(source.picture(), w, h, source.frameVersion()).paint(p, QSizeF(size));
  return out;
}

QCoro::Task<SessionReport> buildReport(RecordingPlayer* player, QString journalPath, qint64 journalMs) {
  QPointer<RecordingPlayer> guard(player);
  SessionReport report = journalPath.isEmpty() ? SessionReport() : SessionReport::fromJournal(journalPath);
  if (!player->file() || player->file()->frames().isEmpty()) {
    co_return report;
  }
  const qint64 back = player->positionMs();
  const bool wasPlaying = player->isPlaying();
  // A running timer would move the picture on between a seek and its snapshot.
  player->pause();
  // The first key frame, then one picture per file or control marker inside the recording.
  QList<std::pair<qint64, QString>> shots;
  qsizetype firstKey = 0;
  // Stops at the last frame at the latest, so without a key frame the index is still valid; the
  // list is known not to be empty.
  while (firstKey < player->file()->frames().size() - 1 && !player->file()->frames()[firstKey].keyFrame) {
    ++firstKey;
  }
  shots.append({player->file()->frames()[firstKey].ms, QStringLiteral("نخستین تصویر کامل")});
  for (const QJsonObject& e : report.events) {
    const qint64 at = e.value(QStringLiteral("ms")).toInteger() - journalMs;
    if (SessionReport::wantsPicture(e) && at >= 0 && at <= player->durationMs()) {
      shots.append({at, SessionReport::describe(e)});
    }
  }
  if (shots.size() > SessionReport::kMaxPictures) {
    // The surplus is cut from the end of the list, so the opening picture is always kept, and the
    // number dropped goes into the report.
    report.picturesLeftOut = static_cast<int>(shots.size() - SessionReport::kMaxPictures);
    shots.resize(SessionReport::kMaxPictures);
  }
  for (const auto& [at, caption] : shots) {
    // Returns once the frames up to that time have been fed and decoded, so the snapshot below
    // sees them.
    co_await player->seek(at);
    if (!guard) {
      co_return report;
    }
    const QImage picture = snapshot(player->source(), SessionReport::kPictureSide);
    if (!picture.isNull()) {
      // Adding the offset again puts the picture's time back on the journal's clock, the one the
      // events use.
      report.pictures.append({caption, at + journalMs, picture});
    }
  }
  co_await player->seek(back);
  if (guard && wasPlaying) {
    player->play();
  }
  co_return report;
}

}  // namespace qv
