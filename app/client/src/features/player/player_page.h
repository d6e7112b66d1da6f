#pragma once

#include <QJsonObject>
#include <QList>
#include <QWidget>

#include <QCoroTask>

#include "features/journal/session_report.h"
#include "features/player/recording_player.h"

class QComboBox;
class QLabel;
class QListWidget;
class QPushButton;

namespace qv {

class OperatorController;
class ViewerSurface;

// A journal event placed on the recording's timeline.
struct TimelineMarker {
  qint64 ms = 0;  // on the recording's clock
  QString kind;   // chat, file, control, path, connection
  QString text;
};

// The recording's time as a bar with the journal's events on it: hovering a marker shows the
// event, clicking seeks there (or to the clicked time), the arrow keys step five seconds.
class Timeline : public QWidget {
  Q_OBJECT

 public:
  explicit Timeline(QWidget* parent = nullptr);
  void setDuration(qint64 ms);
  void setPosition(qint64 ms);
  void setMarkers(QList<TimelineMarker> markers);
  const QList<TimelineMarker>& markers() const { return _markers; }
  QSize sizeHint() const override { return {400, 36}; }
  // The marker under x, if any.
  int markerAt(int x) const;
  int xFor(qint64 ms) const;

 signals:
  void seekRequested(qint64 ms);

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;

 private:
  qint64 _msAt(int x) const;

  qint64 _duration = 0;
  qint64 _position = 0;
  QList<TimelineMarker> _markers;
};

// Plays one recording: the viewer of a live session, play and pause, speed, the timeline with
// the session's events, the chat beside it, and the session's report.
class PlayerPage : public QWidget {
  Q_OBJECT

 public:
  static constexpr const char* openText = "باز کردن ضبط";
  static constexpr const char* reportText = "ذخیرهٔ گزارش";

  // `sessionsFolder`: where this console keeps its journals, the only place a recording's
  // journal is read from; empty means the running copy's.
  PlayerPage(NativeH264Decoder* h264Decoder, QWidget* parent = nullptr, QString sessionsFolder = {});

  // False (and the page says why) when it is not a playable recording.
  bool open(const QString& path);
  RecordingPlayer& player() { return _player; }
  Timeline* timeline() const { return _timeline; }
  QListWidget* chat() const { return _chat; }
  const QString& journalPath() const { return _journalPath; }
  QLabel* notice() const { return _notice; }
  QLabel* title() const { return _title; }

  // The report of the recording's session as `pdfPath` and an HTML file beside it; the position
  // is kept. False with `error` set when a file could not be written.
  QCoro::Task<bool> saveReport(QString pdfPath, QString* error);

  // The journal that tells about `recordingPath`: the one its index names, else one in
  // `sessionsFolder` whose recording has that name. Only journals that checkJournalPlace finds
  // usable in `sessionsFolder` are read; `refused` says (in the player's words) why the one the
  // index names was not, and is empty when it was or when it is merely gone.
  static QString journalFor(const QString& recordingPath, const QString& sessionsFolder, QString* refused = nullptr);

 signals:
  void closeRequested();

 private:
  void _refresh();
  QString _noticeText() const;
  void _followChat(qint64 ms);
  QCoro::Task<> _askAndSaveReport();

  RecordingPlayer _player;
  ViewerSurface* _viewer = nullptr;
  QLabel* _title = nullptr;
  QLabel* _notice = nullptr;
  QLabel* _time = nullptr;
  QPushButton* _play = nullptr;
  QComboBox* _speed = nullptr;
  Timeline* _timeline = nullptr;
  QListWidget* _chat = nullptr;
  QPushButton* _report = nullptr;
  QString _sessionsFolder;
  QString _journalPath;
  QString _journalNote;  // why the recording plays without its journal
  qint64 _journalMs = 0;
  QList<QJsonObject> _events;
  QList<qint64> _chatTimes;
};

// Builds the report of a recorded session: the journal's events and pictures taken with
// `player` at the first key frame and at each file or control marker, at most
// SessionReport::kMaxPictures (its position is restored afterwards).
QCoro::Task<SessionReport> buildReport(RecordingPlayer* player, QString journalPath, qint64 journalMs);

// The player's picture now, fitted inside `side` × `side` pixels with its shape kept.
QImage snapshot(const RemoteScreenSource& source, int side);

}  // namespace qv
