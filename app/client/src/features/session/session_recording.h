#pragma once

#include <QObject>
#include <QString>

#include <QCoroTask>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

class QByteArray;
class QTimer;

namespace qv {

class RecordingService;

// The joined session's recording: starts and stops it, keeps each frame that arrives while it
// runs, and asks for key frames so a player can seek in it: one at its start (a recording begun
// mid-session would otherwise hold only changed regions), and one whenever an H.264 stream has
// gone `keyFrameInterval` without one (the encoder sends one only at a start, a request or a
// change of scene). UI thread only.
class SessionRecording : public QObject {
  Q_OBJECT

 public:
  struct Hooks {
    // The joined session's code; nothing between sessions.
    std::function<std::optional<QString>()> sessionCode;
    std::function<void()> requestKeyFrame;
    // Whether the stream's newest frame is H.264 (other codecs send whole pictures often enough).
    std::function<bool()> streamIsH264;
  };

  SessionRecording(QString folder, Hooks hooks, std::chrono::milliseconds keyFrameInterval,
                   QObject* parent = nullptr);
  ~SessionRecording() override;

  RecordingService& service() const { return *_service; }
  bool isRecording() const;
  int64_t recordedFrames() const;

  // Starts a recording of the joined session, or stops the running one. A folder that cannot be
  // written or a full disk is not thrown: the service keeps the reason (lastError) and `changed`
  // follows either way.
  QCoro::Task<> toggle();
  // A frame as it arrived, kept while recording.
  void take(const QByteArray& frame);
  // The session ended: a running recording stops in the background. True when one was running.
  bool stopForSessionEnd();

 signals:
  // Started or stopped, also on its own (a write error, a disk too slow).
  void changed();

 private:
  RecordingService* _service;
  Hooks _hooks;
  QTimer* _keyFrames;
};

}  // namespace qv
