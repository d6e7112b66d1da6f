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

  PlayerPage(NativeH264Decoder* h264Decoder, QWidget* parent = nullptr);

  // False (and the page says why) when it is not a playable recording.
  bool open(const QString& path);
  RecordingPlayer& player() { return _player; }
  Timeline* timeline() const { return _timeline; }
  QListWidget* chat() const { return _chat; }
  const QString& journalPath() const { return _journalPath; }
  QLabel* notice() const { return _notice; }

  // The report of the recording's session as `pdfPath` and an HTML file beside it; the position
  // is kept. False with `error` set when a file could not be written.
  QCoro::Task<bool> saveReport(QString pdfPath, QString* error);

  // The journal that tells about `recordingPath`: the one its index names, else one in
  // `sessionsFolder` whose recording has that name.
  static QString journalFor(const QString& recordingPath, const QString& sessionsFolder);

 signals:
  void closeRequested();

 private:
  void _refresh();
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
  QString _journalPath;
  qint64 _journalMs = 0;
  QList<QJsonObject> _events;
  QList<qint64> _chatTimes;
};

// Builds the report of a recorded session: the journal's events and pictures taken with
// `player` at the first key frame and at each file or control marker (its position is
// restored afterwards).
QCoro::Task<SessionReport> buildReport(RecordingPlayer* player, QString journalPath, qint64 journalMs);

// The player's picture now, `width` pixels wide.
QImage snapshot(const RemoteScreenSource& source, int width);

}  // namespace qv
