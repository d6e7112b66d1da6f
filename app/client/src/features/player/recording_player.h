#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QString>
#include <QTimer>

#include <QCoroTask>

#include <memory>
#include <optional>

#include "features/player/recording_file.h"
#include "features/session/frame_pipeline.h"
#include "features/session/native_decoder.h"

namespace qv {

class NativeH264Decoder;

// Plays a recording through a frame pipeline of its own, the same picture a live session
// builds, so the viewer shows it as it showed the session. Seeking restarts from the last key
// frame before the target and decodes forward without telling the viewer until the target's
// picture is there: as the viewer's source it signals only pictures meant to be seen. UI thread
// only.
class RecordingPlayer : public QObject, public RemoteScreenSource {
  Q_OBJECT

 public:
  // `h264Decoder`: the library the player takes a decoder of its own from, so an open recording
  // and a live session never feed one decoder; null leaves H.264 recordings without pictures.
  explicit RecordingPlayer(NativeH264Decoder* h264Decoder, QObject* parent = nullptr);
  ~RecordingPlayer() override;

  // Opens `path` read-only; false with message() set when it is not a playable recording.
  bool open(const QString& path, int rate = RecordingFile::kDefaultRate);
  const RecordingFile* file() const { return _file.get(); }
  // What the player says about the file: no index, where a damaged file stops, or why it could
  // not be opened. Empty when there is nothing to say.
  const QString& message() const { return _message; }

  const FramePipeline& pipeline() const { return *_pipeline; }
  RemoteScreenSource& source() { return *this; }

  // --- the picture, as the viewer reads it ---
  const QImage* picture() const override { return _pipeline->picture(); }
  QRegion takeDamage() override { return _pipeline->takeDamage(); }
  int64_t remoteWidth() const override { return _pipeline->remoteWidth(); }
  int64_t remoteHeight() const override { return _pipeline->remoteHeight(); }
  int64_t frameVersion() const override { return _pipeline->frameVersion(); }
  int64_t frameCount() const override { return _pipeline->frameCount(); }
  void subscribe(QObject* context, std::function<void()> changed) override;
  qint64 positionMs() const { return _positionMs; }
  qint64 durationMs() const { return _file ? _file->durationMs() : 0; }
  // The frame whose picture is shown (-1 before the first).
  qsizetype shownFrame() const { return _shown; }
  bool isPlaying() const { return _timer.isActive(); }
  int speed() const { return _speed; }
  bool seeking() const { return _busy; }

  void play();
  void pause();
  void setSpeed(int speed);
  // Shows the picture of the last frame at or before `ms`.
  QCoro::Task<> seek(qint64 ms);
  // Milliseconds the picture lagged behind the playing clock at most since play().
  qint64 worstLagMs() const { return _worstLag; }

 signals:
  // A picture the viewer should show (never during a seek's decoding).
  void pictureChanged();
  void positionChanged(qint64 ms);
  void stateChanged();
  // Playback reached the last frame.
  void finished();

 private:
  // Brings the picture from frame `from` to frame `to`. From `skipFrom` frames on, only the
  // pictures `to` shows are built where the recording allows it.
  QCoro::Task<> _feed(qsizetype from, qsizetype to, qsizetype skipFrom);
  // Feeds frames (from, to] to the pipeline one by one and waits until all are shown.
  QCoro::Task<> _feedEach(qsizetype from, qsizetype to);
  // H.264 frames [first, last] only move the decoder on. False when there is no decoder to do
  // it, or when another seek took over (the pipeline is then cleared).
  QCoro::Task<bool> _advanceH264(qsizetype first, qsizetype last);
  // The picture at `to` from the cleared pipeline: key frame `key`, then one frame of the regions
  // still visible at `to`. False, with nothing fed, where that might not be exact.
  bool _composeFromKey(qsizetype key, qsizetype to);
  QCoro::Task<> _tick();
  QCoro::Task<> _waitForPipeline(size_t queued);

  // Declared before the pipeline that decodes through it, so it goes after the pipeline.
  std::unique_ptr<NativeH264Decoder> _h264;
  std::unique_ptr<FramePipeline> _pipeline;
  std::unique_ptr<RecordingFile> _file;
  QString _message;
  QString _baseMessage;
  QTimer _timer;
  QElapsedTimer _clock;
  qint64 _clockStartMs = 0;
  qint64 _positionMs = 0;
  qsizetype _shown = -1;
  int _speed = 1;
  bool _busy = false;
  quint64 _generation = 0;
  qint64 _worstLag = 0;
  // The native library moves the H.264 decoder on without pictures (an older one cannot).
  bool _canAdvance = true;
};

}  // namespace qv
