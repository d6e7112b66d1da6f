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
// Pixels the tiles may hold, as a multiple of the screen's: overlapping tiles between key frames
// rarely cover a screen twice over, and beyond that a fresh key frame costs less. Never below
// kMinTilePixels (small screens, many tiny tiles) nor above the largest picture.
constexpr int64_t kTilePixelsPerScreen = 2;
constexpr int64_t kMinTilePixels = int64_t{2048} * 2048;

int64_t pixelsOf(const QImage& image) { return int64_t{image.width()} * image.height(); }

}  // namespace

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
  if (h264 && _h264Resync) {
    if (!frameBytesAreKeyFrame(bytes)) {
      // Taken and let go: a picture built on the dropped frames would be wrong.
      if (_acknowledge) {
        _acknowledge();
      }
      return;
    }
    _h264Resync = false;
  }
  _queuedBytes += bytes.size();
  _frameQueue.push_back(std::move(bytes));
  if (!h264) {
    // Stale changed-region frames go first; key frames and H.264 are what later frames build on.
    while (_frameQueue.size() > static_cast<size_t>(kMaxQueuedFrames)) {
      auto victim = std::find_if(_frameQueue.begin(), _frameQueue.end(), [](const QByteArray& f) {
        return !frameBytesAreKeyFrame(f) && !frameBytesAreH264(f);
      });
      if (victim == _frameQueue.end()) {
        victim = _frameQueue.begin();
      }
      _queuedBytes -= victim->size();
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
    if (frameBytesAreH264(*it)) {
      _queuedBytes -= it->size();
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
    _queuedBytes -= _frameQueue.front().size();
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

void FramePipeline::_clearTiles() {
  _tiles.clear();
  _tilePixels = 0;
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
  _baseImage.reset();
  _baseChanges.reset();
  _clearTiles();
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
    QByteArray bytes = std::move(_frameQueue.front());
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
    QCoro::Task<QList<QImage>> pictures = decoder.decode(frame);
    _decoding->push_back(Decoding{std::move(frame), std::move(pictures), _epoch});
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
      const QList<QImage> pictures = co_await std::move(current.pictures);
      if (!self) {
        co_return;
      }
      _awaitingDecode = false;
      // A picture that arrives after its session ended is discarded.
      if (current.epoch == _epoch) {
        _show(current.frame, pictures);
      }
    }
  } catch (...) {
    stop();
    throw;
  }
  stop();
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
    _baseChanges.reset();
    if (NativeH264Decoder* native = _h264.native()) {
      if (std::optional<NativeH264Decoder::Changes> changes = native->changesOf(*_baseImage)) {
        _baseChanges = BaseChanges{changes->from, _baseImage->cacheKey(), std::move(changes->region)};
      }
    }
    _remoteWidth = _baseImage->width();
    _remoteHeight = _baseImage->height();
    _clearTiles();
    _keyFrameWanted = false;
  } else if (frame.keyFrame && !frame.regions.isEmpty()) {
    // An undecodable key frame keeps the picture there is, and still counts.
    if (!pictures.isEmpty() && !pictures.first().isNull()) {
      _baseImage = pictures.first();
      _baseChanges.reset();
      _clearTiles();
      _keyFrameWanted = false;
    }
  } else {
    _addTiles(frame, pictures);
  }
  _shown();
}

void FramePipeline::_addTiles(const ScreenFrame& frame, const QList<QImage>& pictures) {
  const QRect screen(0, 0, frame.width, frame.height);
  bool evicted = frame.regions.size() > kMaxTiles;  // the decoder left the oldest out
  for (qsizetype i = 0; i < frame.regions.size() && i < pictures.size(); ++i) {
    const QImage& picture = pictures[i];
    const DirtyRegion& r = frame.regions[i];
    const QRect rect(r.x, r.y, r.width, r.height);
    if (picture.isNull() || picture.size() != rect.size()) {
      continue;
    }
    // Only what lies on the screen is kept; a tile wholly outside it shows nothing.
    const QRect visible = rect.intersected(screen);
    if (visible.isEmpty()) {
      continue;
    }
    QImage image = visible == rect ? picture : picture.copy(visible.translated(-rect.topLeft()));
    if (image.isNull()) {
      continue;
    }
    // Older tiles this one covers whole are never seen again.
    _tiles.removeIf([&](const RemoteTile& t) {
      if (visible.contains(QRect(t.x, t.y, t.width, t.height))) {
        _tilePixels -= pixelsOf(t.image);
        return true;
      }
      return false;
    });
    _tilePixels += pixelsOf(image);
    _tiles.append(RemoteTile{visible.x(), visible.y(), visible.width(), visible.height(), std::move(image)});
  }
  const int64_t budget = std::clamp(kTilePixelsPerScreen * screen.width() * screen.height(),
                                    kMinTilePixels, kMaxPicturePixels);
  qsizetype drop = 0;
  int64_t pixels = _tilePixels;
  while (_tiles.size() - drop > kMaxTiles || (pixels > budget && drop < _tiles.size())) {
    pixels -= pixelsOf(_tiles[drop].image);
    ++drop;
  }
  if (drop > 0) {
    _tiles.remove(0, drop);
    _tilePixels = pixels;
    evicted = true;
  }
  // An evicted tile may have been the newest picture of its place: what shows there is stale.
  if (evicted) {
    _wantKeyFrame();
  }
}

void FramePipeline::_shown() {
  ++_frameCount;
  ++_frameVersion;
  emit pictureChanged();
}

}  // namespace qv
