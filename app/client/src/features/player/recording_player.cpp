#include "features/player/recording_player.h"

#include <QPointer>

#include <QCoroTimer>

#include <algorithm>
#include <deque>
#include <optional>
#include <vector>

#include "codecs/flow_control.h"
#include "codecs/frame_codec.h"
#include "common/detached.h"
#include "common/report_unhandled.h"
#include "features/session/native_decoder.h"
#include "features/session/picture_decoder.h"

namespace qv {

namespace {

// The time on the timeline as the player's texts show it: m:ss.
QString clockText(qint64 ms) {
  const qint64 s = ms / 1000;
  return QStringLiteral("%1:%2").arg(s / 60).arg(s % 60, 2, 10, QLatin1Char('0'));
}

constexpr int kTickMs = 15;
// Frames the playing picture may trail by before those in between are decoded without pictures:
// fewer are cheaper fed whole, the pipeline decoding one while the one before is shown.
constexpr qsizetype kCatchUpFrames = 8;
// H.264 units handed to the decoder's worker ahead of the one awaited.
constexpr size_t kUnitsAhead = 16;

// A frame as the pipeline takes it, or nothing where the pipeline would drop it.
std::optional<ScreenFrame> parsedFrame(QByteArrayView bytes) {
  try {
    ScreenFrame frame = FrameCodecCodec::decode(bytes.toByteArray());
    if (pictureSizeAllowed(frame.width, frame.height)) {
      return frame;
    }
  } catch (const std::runtime_error&) {
  }
  return std::nullopt;
}

// A region of a recorded frame that shows at the target.
struct VisibleTile {
  QRect visible;
  DirtyRegion region;
};

void putLittleEndian(QByteArray& out, quint64 value, int bytes) {
  for (int i = 0; i < bytes; ++i) {
    out.append(static_cast<char>((value >> (8 * i)) & 0xff));
  }
}

// One changed-region frame of `like`'s screen and codec holding the tiles' regions in order.
QByteArray tileFrame(const ScreenFrame& like, const std::vector<VisibleTile>& tiles) {
  QByteArray out;
  out.append(static_cast<char>(0x51));
  out.append(static_cast<char>(like.codec));
  out.append(6, '\0');
  putLittleEndian(out, like.width, 2);
  putLittleEndian(out, like.height, 2);
  putLittleEndian(out, tiles.size(), 2);
  putLittleEndian(out, 0, 2);
  for (const VisibleTile& t : tiles) {
    const QByteArrayView data = t.region.data();
    putLittleEndian(out, t.region.x, 2);
    putLittleEndian(out, t.region.y, 2);
    putLittleEndian(out, t.region.width, 2);
    putLittleEndian(out, t.region.height, 2);
    putLittleEndian(out, data.size(), 4);
    out.append(data);
  }
  return out;
}

}  // namespace

RecordingPlayer::RecordingPlayer(NativeH264Decoder* h264Decoder, QObject* parent)
    : QObject(parent),
      _h264(h264Decoder ? h264Decoder->another() : nullptr),
      _pipeline(std::make_unique<FramePipeline>(_h264.get())) {
  _timer.setInterval(kTickMs);
  connect(&_timer, &QTimer::timeout, this, [this] {
    if (!_busy) {
      startDetached(_tick(), "playing the recording");
    }
  });
}

void RecordingPlayer::subscribe(QObject* context, std::function<void()> changed) {
  connect(this, &RecordingPlayer::pictureChanged, context, std::move(changed));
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
  if (_file->truncated()) {
    notes << QStringLiteral("این ضبط بیش از %1 فریم دارد؛ فقط %1 فریم نخست آن پخش می‌شود.").arg(kMaxRecordedFrames);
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
  // Polled: a frame that changes nothing says nothing. Each turn goes round the event loop
  // without sleeping: with millisecond steps 8x playback kept up less well.
  while (self && (_pipeline->frameQueue().size() > queued || (queued == 0 && _pipeline->draining()))) {
    co_await QCoro::sleepFor(std::chrono::milliseconds(0));
  }
}

QCoro::Task<> RecordingPlayer::_feed(qsizetype from, qsizetype to, qsizetype skipFrom) {
  QPointer<RecordingPlayer> self(this);
  const quint64 generation = _generation;
  // Restart from the last key frame when the target is behind the picture or past a key frame.
  const qsizetype key = std::max<qsizetype>(_file->keyFrameAtOrBefore(to), 0);
  const bool restart = to < from || from < key - 1;
  if (restart) {
    _pipeline->clear();
    from = key - 1;
  }
  if (to - from >= skipFrom) {
    bool h264 = _pipeline->h264Decoder() != nullptr && _canAdvance;
    for (qsizetype i = from + 1; h264 && i <= to; ++i) {
      h264 = frameBytesAreH264(_file->frameView(i));
    }
    if (h264) {
      // Every H.264 picture replaces the one before: only the target's is built.
      const int64_t version = _pipeline->frameVersion();
      const bool advanced = co_await _advanceH264(from + 1, to - 1);
      if (!self || generation != _generation) {
        co_return;
      }
      if (advanced) {
        co_await _feedEach(to - 1, to);
        if (!self || generation != _generation || _pipeline->frameVersion() != version) {
          co_return;
        }
        // The target made no picture: what shows is the last one made before it, so every
        // picture is built after all.
        _pipeline->clear();
      }
      from = key - 1;
    } else if (restart && _composeFromKey(key, to)) {
      co_await _waitForPipeline(0);
      if (!self || generation != _generation || _pipeline->regionsMissed() == 0) {
        co_return;
      }
      // A region did not decode, so an older one would show through it: built frame by frame.
      _pipeline->clear();
      from = key - 1;
    }
  }
  co_await _feedEach(from, to);
}

QCoro::Task<> RecordingPlayer::_feedEach(qsizetype from, qsizetype to) {
  QPointer<RecordingPlayer> self(this);
  const quint64 generation = _generation;
  for (qsizetype i = from + 1; i <= to; ++i) {
    // Two frames wait at most: the pipeline decodes ahead, and its drop rule never applies.
    co_await _waitForPipeline(1);
    if (!self || generation != _generation) {
      co_return;
    }
    _pipeline->_enqueueFrame(_file->frameBytes(i));
    _shown = i;
  }
  co_await _waitForPipeline(0);
}

QCoro::Task<bool> RecordingPlayer::_advanceH264(qsizetype first, qsizetype last) {
  QPointer<RecordingPlayer> self(this);
  const quint64 generation = _generation;
  NativeH264Decoder* decoder = _pipeline->h264Decoder();
  // The decoder's worker takes the units in order. A few wait there at once, so it goes from one
  // to the next without waiting for this thread to hand it each; every one is awaited.
  std::deque<QCoro::Task<bool>> queued;
  bool failed = false;
  qsizetype next = first;
  for (;;) {
    if (next <= last && queued.size() < kUnitsAhead && !failed && self && generation == _generation) {
      // The frames the pipeline would drop unparsed move nothing.
      const std::optional<ScreenFrame> frame = parsedFrame(_file->frameView(next++));
      if (frame && !frame->regions.isEmpty()) {
        const QByteArrayView unit = frame->regions.first().data();
        queued.push_back(decoder->advance(QByteArray(unit.data(), unit.size())));
      }
      continue;
    }
    if (queued.empty()) {
      break;
    }
    QCoro::Task<bool> oldest = std::move(queued.front());
    queued.pop_front();
    try {
      co_await std::move(oldest);
    } catch (const std::exception& e) {
      // An older library without the call: the pictures are built as they come.
      if (!failed) {
        reportUnhandled("moving the H.264 decoder on", e);
      }
      failed = true;
    }
  }
  if (!self) {
    co_return false;
  }
  if (failed) {
    _canAdvance = false;
  }
  if (failed || generation != _generation) {
    // The decoder is past the picture shown: nothing may build on it.
    _pipeline->clear();
    _shown = -1;
    co_return false;
  }
  _shown = last;
  co_return true;
}

bool RecordingPlayer::_composeFromKey(qsizetype key, qsizetype to) {
  const std::optional<ScreenFrame> keyFrame = parsedFrame(_file->frameView(key));
  if (!keyFrame || !keyFrame->keyFrame || keyFrame->regions.isEmpty() || keyFrame->codec == FrameCodec::h264) {
    return false;
  }
  // Drawn in order into one picture, a region that a newer one covers whole is never seen: only
  // the others are decoded. A change of screen size stretches the picture, so it is fed whole.
  std::vector<VisibleTile> tiles;
  std::optional<ScreenFrame> last;
  for (qsizetype i = key + 1; i <= to; ++i) {
    std::optional<ScreenFrame> frame = parsedFrame(_file->frameView(i));
    if (!frame) {
      continue;
    }
    if (frame->codec == FrameCodec::h264 || (frame->keyFrame && !frame->regions.isEmpty()) ||
        frame->width != keyFrame->width || frame->height != keyFrame->height) {
      return false;
    }
    const QRect screen(0, 0, frame->width, frame->height);
    for (const DirtyRegion& r : frame->regions) {
      const QRect visible = QRect(r.x, r.y, r.width, r.height).intersected(screen);
      if (visible.isEmpty()) {
        continue;
      }
      std::erase_if(tiles, [&](const VisibleTile& t) { return visible.contains(t.visible); });
      tiles.push_back(VisibleTile{visible, r});
    }
    // More regions than one frame carries: fed as they came.
    if (tiles.size() > 0xffff) {
      return false;
    }
    last = std::move(frame);
  }
  _pipeline->_enqueueFrame(_file->frameBytes(key));
  if (last) {
    _pipeline->_enqueueFrame(tileFrame(*last, tiles));
  }
  _shown = to;
  return true;
}

QCoro::Task<> RecordingPlayer::seek(qint64 ms) {
  QPointer<RecordingPlayer> self(this);
  if (!_file) {
    co_return;
  }
  const quint64 generation = ++_generation;
  // A feed still running stops at its next frame.
  while (_busy) {
    co_await QCoro::sleepFor(std::chrono::milliseconds(1));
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
    co_await _feed(_shown, target, 2);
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
    co_await _feed(_shown, target, kCatchUpFrames);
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
