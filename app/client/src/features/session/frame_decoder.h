#pragma once

#include <QImage>
#include <QList>
#include <QRegion>

#include <QCoroTask>

#include <optional>

#include "codecs/frame_codec.h"

namespace qv {

class NativeH264Decoder;

// What decoding one frame gives the remote picture: a whole new picture, or one picture per
// region to draw into the regions' rectangles, or nothing.
struct FrameUpdate {
  // A key frame's or an H.264 picture; null for a changed-region frame or when none decoded.
  QImage whole;
  // Where `whole` differs from the decoder's picture before it, when the decoder knows.
  std::optional<QRegion> changed;
  // One per region of a changed-region frame, in frame order; null where a region did not decode.
  QList<QImage> regions;
};

// Turns one parsed frame into its pictures, for the frame pipeline. Called on the UI thread;
// the work itself may run on the picture decoding pool.
class FrameDecoder {
 public:
  virtual ~FrameDecoder() = default;

  // True when a frame's picture is built on the pictures before it, so its decoding may start
  // only once those are shown; false lets the pipeline decode later frames ahead.
  virtual bool decodesInOrder() const = 0;

  // Starts at once. Throws only for a failure of the decoder itself (not for bad data).
  virtual QCoro::Task<FrameUpdate> decode(ScreenFrame frame) = 0;
};

// JPEG, WebP and raw pictures: a key frame's first region (the whole screen), or every changed
// region, split into about equal runs, one per thread of the decoding pool; a frame of a few small
// regions decodes at once on the calling thread instead.
class PoolPictureDecoder final : public FrameDecoder {
 public:
  bool decodesInOrder() const override { return false; }
  QCoro::Task<FrameUpdate> decode(ScreenFrame frame) override;
};

// H.264 access units through the shared native decoder, on its worker thread; each picture
// depends on the one before it. Without a decoder every frame yields nothing.
class H264FrameDecoder final : public FrameDecoder {
 public:
  explicit H264FrameDecoder(NativeH264Decoder* decoder) : _decoder(decoder) {}
  bool decodesInOrder() const override { return true; }
  QCoro::Task<FrameUpdate> decode(ScreenFrame frame) override;
  NativeH264Decoder* native() const { return _decoder; }

 private:
  NativeH264Decoder* _decoder;
};

}  // namespace qv
