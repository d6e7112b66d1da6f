#include "features/player/recording_player.h"

#include <QPointer>

#include <QCoroTimer>

#include <algorithm>

#include "common/detached.h"

namespace qv {

namespace {

// The time on the timeline as the player's texts show it: m:ss.
QString clockText(qint64 ms) {
  const qint64 s = ms / 1000;
  return QStringLiteral("%1:%2").arg(s / 60).arg(s % 60, 2, 10, QLatin1Char('0'));
}

constexpr int kTickMs = 15;

}  // namespace

RecordingPlayer::RecordingPlayer(NativeH264Decoder* h264Decoder, QObject* parent)
    : QObject(parent), _pipeline(std::make_unique<FramePipeline>(h264Decoder)) {
  _timer.setInterval(kTickMs);
  connect(&_timer, &QTimer::timeout, this, [this] {
    if (!_busy) {
      startDetached(_tick(), "playing the recording");
    }
  });
}

RecordingPlayer::~RecordingPlayer() {
  ++_generation;
  _timer.stop();
  _pipeline->clear();
}

bool RecordingPlayer::open(const QString& path, int rate) {
  pause();
  ++_generation;
  _pipeline->clear();
  _shown = -1;
  _positionMs = 0;
  _message.clear();
  _file = RecordingFile::open(path, &_message, rate);
  if (!_file) {
    emit stateChanged();
    return false;
  }
  QStringList notes;
  if (_file->frames().isEmpty()) {
    notes << QStringLiteral("این ضبط هیچ فریمی ندارد.");
  } else if (!_file->timedByIndex()) {
    notes << QStringLiteral("این ضبط فهرست زمانی ندارد؛ با %1 فریم در ثانیه پخش می‌شود.").arg(_file->rate());
  } else if (_file->indexedFrames() < _file->frames().size()) {
    notes << QStringLiteral("زمان %1 فریم آخر در فهرست نیست؛ با %2 فریم در ثانیه پخش می‌شوند.")
                 .arg(_file->frames().size() - _file->indexedFrames())
                 .arg(_file->rate());
  }
  if (_file->damaged()) {
    notes << QStringLiteral("پرونده در بایت %1 از %2 ناقص است؛ پخش تا آخرین فریم کامل (فریم %3، زمان %4) است.")
                 .arg(_file->damagedAt())
                 .arg(_file->fileSize())
                 .arg(_file->frames().size())
                 .arg(clockText(_file->durationMs()));
  }
  _message = notes.join(QLatin1Char(' '));
  emit stateChanged();
  emit pictureChanged();
  emit positionChanged(0);
  return true;
}

void RecordingPlayer::play() {
  if (!_file || _file->frames().isEmpty() || _timer.isActive()) {
    return;
  }
  if (_positionMs >= durationMs()) {
    _positionMs = 0;
  }
  _clockStartMs = _positionMs;
  _clock.start();
  _worstLag = 0;
  _timer.start();
  emit stateChanged();
  startDetached(_tick(), "playing the recording");
}

void RecordingPlayer::pause() {
  if (_timer.isActive()) {
    _timer.stop();
    emit stateChanged();
  }
}

void RecordingPlayer::setSpeed(int speed) {
  speed = std::clamp(speed, 1, 8);
  if (speed == _speed) {
    return;
  }
  // The clock goes on from where it is at the new speed.
  if (_timer.isActive()) {
    _clockStartMs = _clockStartMs + _clock.elapsed() * _speed;
    _clock.start();
  }
  _speed = speed;
  emit stateChanged();
}

QCoro::Task<> RecordingPlayer::_waitForPipeline(size_t queued) {
  QPointer<RecordingPlayer> self(this);
  // Polled: a frame that changes nothing says nothing, and decoding finishes within a turn or two.
  while (self && (_pipeline->frameQueue().size() > queued || (queued == 0 && _pipeline->draining()))) {
    QCoro::Task<> pause = QCoro::sleepFor(std::chrono::milliseconds(0));
    co_await std::move(pause);
  }
}

QCoro::Task<> RecordingPlayer::_feed(qsizetype from, qsizetype to) {
  QPointer<RecordingPlayer> self(this);
  const quint64 generation = _generation;
  // Restart from the last key frame when the target is behind the picture or past a key frame.
  const qsizetype key = std::max<qsizetype>(_file->keyFrameAtOrBefore(to), 0);
  if (to < from || from < key - 1) {
    _pipeline->clear();
    from = key - 1;
  }
  for (qsizetype i = from + 1; i <= to; ++i) {
    // Two frames wait at most: the pipeline decodes ahead, and its drop rule never applies.
    QCoro::Task<> room = _waitForPipeline(1);
    co_await std::move(room);
    if (!self || generation != _generation) {
      co_return;
    }
    _pipeline->_enqueueFrame(_file->frameBytes(i));
    _shown = i;
  }
  QCoro::Task<> done = _waitForPipeline(0);
  co_await std::move(done);
}

QCoro::Task<> RecordingPlayer::seek(qint64 ms) {
  QPointer<RecordingPlayer> self(this);
  if (!_file) {
    co_return;
  }
  const quint64 generation = ++_generation;
  // A feed still running stops at its next frame.
  while (_busy) {
    QCoro::Task<> wait = QCoro::sleepFor(std::chrono::milliseconds(1));
    co_await std::move(wait);
    if (!self || generation != _generation) {
      co_return;
    }
  }
  _busy = true;
  ms = std::clamp<qint64>(ms, 0, durationMs());
  const qsizetype target = _file->frameAt(ms);
  if (target < 0) {
    _pipeline->clear();
    _shown = -1;
  } else {
    QCoro::Task<> feeding = _feed(_shown, target);
    co_await std::move(feeding);
    if (!self) {
      co_return;
    }
  }
  _busy = false;
  if (generation != _generation) {
    co_return;
  }
  _positionMs = ms;
  if (_timer.isActive()) {
    _clockStartMs = ms;
    _clock.start();
  }
  emit pictureChanged();
  emit positionChanged(ms);
}

QCoro::Task<> RecordingPlayer::_tick() {
  if (_busy || !_file) {
    co_return;
  }
  QPointer<RecordingPlayer> self(this);
  const quint64 generation = _generation;
  const qint64 media = std::min(_clockStartMs + _clock.elapsed() * _speed, durationMs());
  const qsizetype target = _file->frameAt(media);
  if (target != _shown && target >= 0) {
    _busy = true;
    QCoro::Task<> feeding = _feed(_shown, target);
    co_await std::move(feeding);
    if (!self) {
      co_return;
    }
    _busy = false;
    if (generation != _generation) {
      co_return;
    }
    // How late the picture came, in real milliseconds, against when its frame was due.
    const qint64 due = (_file->frames()[target].ms - _clockStartMs) / _speed;
    _worstLag = std::max(_worstLag, _clock.elapsed() - due);
    emit pictureChanged();
  }
  _positionMs = media;
  emit positionChanged(media);
  if (media >= durationMs() && _shown == _file->frames().size() - 1) {
    pause();
    emit finished();
  }
}

}  // namespace qv
