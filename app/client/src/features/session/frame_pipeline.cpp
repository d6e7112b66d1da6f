#include "features/session/frame_pipeline.h"

#include <QPointer>

#include <algorithm>
#include <stdexcept>

#include "common/detached.h"
#include "common/report_unhandled.h"
#include "features/session/native_decoder.h"
#include "features/session/picture_decoder.h"

namespace qv {

// A frame taken from the queue whose pictures are being decoded.
struct FramePipeline::Decoding {
  ScreenFrame frame;
  QCoro::Task<QList<QImage>> pictures;
  quint64 epoch = 0;
};

FramePipeline::FramePipeline(NativeH264Decoder* h264Decoder, QObject* parent)
    : QObject(parent), _h264(h264Decoder) {}

FramePipeline::~FramePipeline() = default;

FrameDecoder& FramePipeline::_decoderFor(QByteArrayView bytes) {
  if (frameBytesAreH264(bytes)) {
    return _h264;
  }
  return _pictures;
}

void FramePipeline::_enqueueFrame(QByteArray bytes) {
  if (_arrivalTap) {
    _arrivalTap(bytes);
  }
  const bool h264 = frameBytesAreH264(bytes);
  _frameQueue.push_back(std::move(bytes));
  if (!h264) {
    // Stale changed-region frames go first; key frames and H.264 are what later frames build on.
    while (_frameQueue.size() > static_cast<size_t>(kMaxQueuedFrames)) {
      auto victim = std::find_if(_frameQueue.begin(), _frameQueue.end(), [](const QByteArray& f) {
        return !frameBytesAreKeyFrame(f) && !frameBytesAreH264(f);
      });
      _frameQueue.erase(victim != _frameQueue.end() ? victim : _frameQueue.begin());
    }
  }
  if (!_draining) {
    startDetached(_drainFrames(), "frame drain");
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
  _awaitingKeyFrame = false;
  _lastCodec.reset();
  _baseImage.reset();
  _tiles.clear();
  releaseSparePictureBuffers();
  _remoteWidth = 0;
  _remoteHeight = 0;
  emit pictureChanged();
}

QCoro::Task<> FramePipeline::_drainFrames() {
  QPointer<FramePipeline> self(this);
  _draining = true;
  // The next frame's pictures decode while this one is shown, so the pool never waits for the
  // UI thread; that frame is taken (and acknowledged) one step earlier.
  constexpr size_t kDecodeAhead = 2;
  std::deque<Decoding> decoding;
  try {
    for (;;) {
      while (decoding.size() < kDecodeAhead && !_frameQueue.empty()) {
        FrameDecoder& decoder = _decoderFor(_frameQueue.front());
        if (decoder.decodesInOrder() && !decoding.empty()) {
          break;  // its picture builds on the ones still being decoded
        }
        QByteArray bytes = std::move(_frameQueue.front());
        _frameQueue.pop_front();
        // One credit per frame taken, before parsing: malformed frames are acknowledged too.
        if (_acknowledge) {
          _acknowledge();
        }
        ScreenFrame frame;
        try {
          frame = FrameCodecCodec::decode(bytes);
        } catch (const std::runtime_error&) {
          continue;
        }
        if (_awaitingKeyFrame) {
          if (!frame.keyFrame) {
            continue;
          }
          _awaitingKeyFrame = false;
        }
        QCoro::Task<QList<QImage>> pictures = decoder.decode(frame);
        decoding.push_back(Decoding{std::move(frame), std::move(pictures), _epoch});
      }
      if (decoding.empty()) {
        break;
      }
      Decoding current = std::move(decoding.front());
      decoding.pop_front();
      const QList<QImage> pictures = co_await std::move(current.pictures);
      if (!self) {
        co_return;
      }
      // A picture that arrives after its session ended is discarded.
      if (current.epoch == _epoch) {
        _show(current.frame, pictures);
      }
    }
  } catch (...) {
    if (self) {
      _draining = false;
    }
    throw;
  }
  _draining = false;
}

void FramePipeline::_show(const ScreenFrame& frame, const QList<QImage>& pictures) {
  _lastCodec = frame.codec;
  _remoteWidth = frame.width;
  _remoteHeight = frame.height;
  if (frame.codec == FrameCodec::h264) {
    // No picture for this access unit: nothing changes and nothing counts.
    if (pictures.isEmpty()) {
      return;
    }
    _baseImage = pictures.first();
    _remoteWidth = _baseImage->width();
    _remoteHeight = _baseImage->height();
    _tiles.clear();
  } else if (frame.keyFrame && !frame.regions.isEmpty()) {
    // An undecodable key frame keeps the picture there is, and still counts.
    if (!pictures.isEmpty() && !pictures.first().isNull()) {
      _baseImage = pictures.first();
      _tiles.clear();
    }
  } else {
    for (qsizetype i = 0; i < frame.regions.size() && i < pictures.size(); ++i) {
      if (!pictures[i].isNull()) {
        const DirtyRegion& r = frame.regions[i];
        _tiles.append(RemoteTile{r.x, r.y, r.width, r.height, pictures[i]});
      }
    }
    while (_tiles.size() > kMaxTiles) {
      _tiles.removeFirst();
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
