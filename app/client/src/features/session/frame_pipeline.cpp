#include "features/session/frame_pipeline.h"

#include <QPointer>

#include <algorithm>
#include <stdexcept>

#include "common/detached.h"
#include "common/report_unhandled.h"
#include "features/session/native_decoder.h"
#include "features/session/picture_decoder.h"

namespace qv {

namespace {

// H.264 frames the queue holds before it cuts the stream back to the next key frame. A host that
// keeps to its window has kMaxFramesInFlight here; ten seconds of 30 fps is one that ignores
// the acknowledgements.
constexpr size_t kMaxQueuedH264Frames = 300;
// Bytes the queue holds at most before its H.264 frames go: twice the largest message the hub
// accepts, so one honest key frame always fits.
constexpr qsizetype kMaxQueuedBytes = qsizetype{128} * 1024 * 1024;
}  // namespace

// A frame taken from the queue whose pictures are being decoded.
struct FramePipeline::Decoding {
  ScreenFrame frame;
  QCoro::Task<FrameUpdate> update;
  quint64 epoch = 0;
};

FramePipeline::FramePipeline(NativeH264Decoder* h264Decoder, QObject* parent)
    : QObject(parent), _h264(h264Decoder) {}

FramePipeline::~FramePipeline() = default;

FrameDecoder& FramePipeline::_decoderFor(const QueuedFrame& frame) {
  if (frame.h264) {
    return _h264;
  }
  return _pictures;
}

void FramePipeline::subscribe(QObject* context, std::function<void()> changed) {
  connect(this, &FramePipeline::pictureChanged, context, std::move(changed));
}

void FramePipeline::_enqueueFrame(QByteArray bytes) {
  const bool h264 = frameBytesAreH264(bytes);
  const bool keyFrame = frameBytesAreKeyFrame(bytes);
  if (h264 && _h264Resync) {
    if (!keyFrame) {
      // Taken and let go: a picture built on the dropped frames would be wrong.
      if (_acknowledge) {
        _acknowledge();
      }
      return;
    }
    _h264Resync = false;
  }
  _queuedBytes += bytes.size();
  _frameQueue.push_back(QueuedFrame{std::move(bytes), h264, keyFrame});
  if (!h264) {
    // Stale changed-region frames go first; key frames and H.264 are what later frames build on.
    while (_frameQueue.size() > static_cast<size_t>(kMaxQueuedFrames)) {
      auto victim = std::find_if(_frameQueue.begin(), _frameQueue.end(),
                                 [](const QueuedFrame& f) { return !f.keyFrame && !f.h264; });
      if (victim == _frameQueue.end()) {
        victim = _frameQueue.begin();
      }
      _queuedBytes -= victim->bytes.size();
      _frameQueue.erase(victim);
    }
  }
  if (_frameQueue.size() > kMaxQueuedH264Frames || _queuedBytes > kMaxQueuedBytes) {
    _dropQueuedH264();
  }
  if (!_draining) {
    startDetached(_drainFrames(), "frame drain");
  } else if (pictureDecodingPool()->activeThreadCount() < pictureDecodingPool()->maxThreadCount()) {
    // A decoding thread is idle: the frame need not wait for the one being shown.
    _takeFrames();
  }
}

// The host sends faster than acknowledgements allow: the H.264 frames waiting go, and so do
// those after them up to the next key frame, which the host is asked for.
void FramePipeline::_dropQueuedH264() {
  qWarning("Frame queue over its bound (%zu frames, %lld bytes): H.264 frames dropped up to the next key frame",
           _frameQueue.size(), static_cast<long long>(_queuedBytes));
  for (auto it = _frameQueue.begin(); it != _frameQueue.end();) {
    if (it->h264) {
      _queuedBytes -= it->bytes.size();
      it = _frameQueue.erase(it);
      if (_acknowledge) {
        _acknowledge();
      }
    } else {
      ++it;
    }
  }
  // Picture frames never pile up past their own bound, so only a huge one is left: it goes too.
  while (_queuedBytes > kMaxQueuedBytes && !_frameQueue.empty()) {
    _queuedBytes -= _frameQueue.front().bytes.size();
    _frameQueue.pop_front();
  }
  _h264Resync = true;
  _wantKeyFrame();
}

void FramePipeline::_wantKeyFrame() {
  if (!_keyFrameWanted) {
    _keyFrameWanted = true;
    emit keyFrameRequested();
  }
}

void FramePipeline::clear() {
  ++_epoch;
  if (NativeH264Decoder* native = _h264.native()) {
    try {
      native->dispose();
    } catch (const std::exception& e) {
      reportUnhandled("closing the H.264 decoder", e);
    }
  }
  _frameQueue.clear();
  _queuedBytes = 0;
  _awaitingKeyFrame = false;
  _h264Resync = false;
  _keyFrameWanted = false;
  _lastCodec.reset();
  _picture.clear();
  _pictureIsLastH264 = false;
  releaseSparePictureBuffers();
  _remoteWidth = 0;
  _remoteHeight = 0;
  emit pictureChanged();
}

// Frames from the queue start decoding while fewer than the decode-ahead are in flight: one per
// decoding thread and one more, so a thread that finishes finds the next frame waiting instead of
// idling until the UI thread has shown the one before.
void FramePipeline::_takeFrames() {
  if (!_decoding) {
    return;
  }
  const size_t decodeAhead = static_cast<size_t>(std::max(1, pictureDecodingPool()->maxThreadCount())) + 1;
  while (_decoding->size() + (_awaitingDecode ? 1 : 0) < decodeAhead && !_frameQueue.empty()) {
    FrameDecoder& decoder = _decoderFor(_frameQueue.front());
    if (decoder.decodesInOrder() && (!_decoding->empty() || _awaitingDecode)) {
      break;  // its picture builds on the ones still being decoded
    }
    QByteArray bytes = std::move(_frameQueue.front().bytes);
    _frameQueue.pop_front();
    _queuedBytes -= bytes.size();
    const quint64 epoch = _epoch;
    // One credit per frame taken, before parsing: malformed frames are acknowledged too. It is
    // written to the socket at once, and a socket that fails there may end the session.
    if (_acknowledge) {
      _acknowledge();
    }
    if (epoch != _epoch) {
      continue;
    }
    ScreenFrame frame;
    try {
      frame = FrameCodecCodec::decode(bytes);
    } catch (const std::runtime_error&) {
      continue;
    }
    // A screen beyond the largest picture is never built; the frame goes like a malformed one.
    if (!pictureSizeAllowed(frame.width, frame.height)) {
      qWarning("Frame for a %d x %d screen dropped: beyond the largest picture", frame.width, frame.height);
      continue;
    }
    if (_awaitingKeyFrame) {
      if (!frame.keyFrame) {
        continue;
      }
      _awaitingKeyFrame = false;
    }
    QCoro::Task<FrameUpdate> update = decoder.decode(frame);
    _decoding->push_back(Decoding{std::move(frame), std::move(update), _epoch});
  }
}

QCoro::Task<> FramePipeline::_drainFrames() {
  QPointer<FramePipeline> self(this);
  _draining = true;
  // The frames being decoded, oldest first; shown in that order. They belong to this run, so a
  // pipeline that goes while they decode leaves them to it.
  std::deque<Decoding> decoding;
  _decoding = &decoding;
  const auto stop = [&] {
    if (self) {
      _draining = false;
      _awaitingDecode = false;
      _decoding = nullptr;
    }
  };
  try {
    for (;;) {
      _takeFrames();
      if (decoding.empty()) {
        break;
      }
      Decoding current = std::move(decoding.front());
      decoding.pop_front();
      _awaitingDecode = true;
      FrameUpdate update = co_await std::move(current.update);
      if (!self) {
        co_return;
      }
      _awaitingDecode = false;
      // A picture that arrives after its session ended is discarded.
      if (current.epoch == _epoch) {
        _show(current.frame, std::move(update));
      }
    }
  } catch (...) {
    stop();
    throw;
  }
  stop();
}

void FramePipeline::_show(const ScreenFrame& frame, FrameUpdate update) {
  _lastCodec = frame.codec;
  if (frame.codec == FrameCodec::h264) {
    // No picture for this access unit: nothing changes and nothing counts.
    if (update.whole.isNull()) {
      return;
    }
    // Its changes count only when the picture there is the decoder's last one.
    _picture.replace(std::move(update.whole), _pictureIsLastH264 ? update.changed : std::nullopt);
    _pictureIsLastH264 = true;
    _remoteWidth = _picture.size().width();
    _remoteHeight = _picture.size().height();
    _keyFrameWanted = false;
  } else {
    _remoteWidth = frame.width;
    _remoteHeight = frame.height;
    if (frame.keyFrame && !frame.regions.isEmpty()) {
      // An undecodable key frame keeps the picture there is, and still counts.
      if (!update.whole.isNull()) {
        _picture.replace(std::move(update.whole), std::nullopt);
        // A picture smaller than the screen is stretched over it.
        _picture.resize(QSize(frame.width, frame.height));
        _pictureIsLastH264 = false;
        _keyFrameWanted = false;
      }
    } else if (_picture.image() != nullptr) {
      // Regions before the first whole picture have nothing to be drawn on; the key frame that
      // brings one covers them.
      const QSize before = _picture.size();
      _picture.resize(QSize(frame.width, frame.height));
      if (!_picture.draw(frame.regions, update.regions).isEmpty() || _picture.size() != before) {
        _pictureIsLastH264 = false;
      }
    }
  }
  _shown();
}

void FramePipeline::_shown() {
  ++_frameCount;
  ++_frameVersion;
  emit pictureChanged();
}

}  // namespace qv
