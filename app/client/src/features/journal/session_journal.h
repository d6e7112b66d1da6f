#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QString>

#include <optional>

#include "features/journal/journal_file.h"
#include "features/journal/recording_index.h"
#include "features/session/operator_controller.h"

namespace qv {

// Keeps the journal of every session: from the access request (or the join) to the session's
// end, one JSON line per event with "time" (local, ISO 8601 with milliseconds and offset),
// "ms" (since the journal began) and "event", then the event's own members. Also writes the
// frame index beside each recording made meanwhile. It listens to the controller, its
// transfers and its recording from the outside; UI thread only.
class SessionJournal : public QObject {
  Q_OBJECT

 public:
  static constexpr const char* extension = ".jsonl";

  // `folder`: where journals go (created readable by the user only); empty means the sessions
  // folder of the running copy.
  SessionJournal(OperatorController& controller, QString folder = {}, QObject* parent = nullptr);
  ~SessionJournal() override;

  // The journal being written, or the last one finished (empty before the first).
  const QString& path() const { return _path; }
  bool isOpen() const { return _file.isOpen(); }
  QString folder() const { return _folder; }

 signals:
  // The session's journal is complete (the session ended and its recording is closed).
  void finished(const QString& path);

 private:
  void _open();
  void _write(const char* event, Json members = Json::object());
  bool _writeLine(qint64 ms, const QString& time, const char* event, const Json& members);
  void _close();
  void _onRequestChanged();
  void _onSessionChanged();
  void _onChatChanged();
  void _onConnection();
  void _onHub(Hub hub, HubConnectionState state);
  void _onRecordingStarted(const QString& path);
  void _onRecordingStopped(const QString& path, qint64 frames);
  void _maybeFinish();

  OperatorController& _controller;
  QString _folder;
  JournalFile _file;
  QString _path;
  QElapsedTimer _clock;
  RecordingIndexWriter _index;

  // What was seen last, so each change is written once.
  std::optional<QString> _pending;
  std::optional<HostInfo> _host;
  std::optional<QString> _session;
  ControlRole _role = ControlRole::none;
  int64_t _monitor = 0;
  int64_t _monitorCount = 1;
  QString _quality;
  // Chat messages of the session already journaled, counted like the controller counts them
  // (its list keeps only the newest).
  int64_t _chatSeen = 0;
  // Lines that could not be written since the last that could: the first one's time and how
  // many. The next line that is written is preceded by a "journalGap" line saying so.
  std::optional<qint64> _gapFromMs;
  QString _gapFromTime;
  int64_t _lost = 0;
  OperatorConnState _conn = OperatorConnState::offline;
  bool _hubDown[3] = {false, false, false};
  bool _ending = false;
  bool _recording = false;
};

}  // namespace qv
