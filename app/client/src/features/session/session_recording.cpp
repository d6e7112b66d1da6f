/*
 * Runs a session's recording on top of RecordingService. toggle() starts or stops the service,
 * take() passes it frames, and a timer asks the stream for key frames while recording. A key frame
 * arriving through take() restarts that timer, so requests go out only after a full interval
 * without one. Session state is read through the hooks each time it is needed, because it can
 * change while a coroutine waits.
 */
#include "features/session/session_recording.h"

#include <QPointer>
#include <QTimer>

#include <exception>

#include "codecs/frame_codec.h"
#include "common/detached.h"
#include "features/recording/recording_service.h"

namespace qv {

SessionRecording::SessionRecording(QString folder, Hooks hooks, std::chrono::milliseconds keyFrameInterval,
                                   QObject* parent)
    : QObject(parent), _service(new RecordingService(std::move(folder), this)), _hooks(std::move(hooks)),
      _keyFrames(new QTimer(this)) {
  connect(_service, &RecordingService::failed, this, &SessionRecording::changed);
  _keyFrames->setInterval(keyFrameInterval);
  connect(_keyFrames, &QTimer::timeout, this, [this] {
    // The timer ends itself here: a recording that fails only emits changed, so the next tick is
    // what notices it.
    if (!_hooks.sessionCode() || !_service->isRecording()) {
      _keyFrames->stop();
    } else if (_hooks.streamIsH264()) {
      _hooks.requestKeyFrame();
    }
  });
}

SessionRecording::~SessionRecording() = default;

bool SessionRecording::isRecording() const { return _service->isRecording(); }

int64_t SessionRecording::recordedFrames() const { return _service->recordedFrames(); }

QCoro::Task<> SessionRecording::toggle() {
  QPointer<SessionRecording> self(this);
  try {
    if (_service->isRecording()) {
      _keyFrames->stop();
      co_await _service->stop();
    } else if (const std::optional<QString> code = _hooks.sessionCode()) {
      co_await _service->start(*code);
      // The wait may outlast this object or the session, so both are checked again before the
      // timer starts.
      if (self && _hooks.sessionCode() && _service->isRecording()) {
        _hooks.requestKeyFrame();
        _keyFrames->start();
      }
    }
  } catch (const std::exception& e) {
    qWarning("Recording: %s", e.what());
  }
  if (self) {
    emit changed();
  }
}

void SessionRecording::take(const QByteArray& frame) {
  if (!_service->isRecording()) {
    return;
  }
  _service->write(frame);
  if (_keyFrames->isActive() && frameBytesAreKeyFrame(frame)) {
    _keyFrames->start();  // the interval counts from the last key frame
  }
}

bool SessionRecording::stopForSessionEnd() {
  _keyFrames->stop();
  if (!_service->isRecording()) {
    return false;
  }
  // The service is a parameter, not a capture: parameters live in the coroutine's frame, while
  // captures would die with the temporary lambda.
  startDetached([](RecordingService* service) -> QCoro::Task<> { co_await service->stop(); }(_service),
                "stopping the recording");
  return true;
}

}  // namespace qv
