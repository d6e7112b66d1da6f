#pragma once

#include <QByteArray>
#include <QImage>
#include <QList>
#include <QObject>

#include <QCoroTask>

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>

#include "codecs/flow_control.h"
#include "codecs/frame_codec.h"
#include "features/session/frame_decoder.h"
#include "features/session/remote_picture.h"
#include "features/session/remote_screen.h"

namespace qv {

class NativeH264Decoder;

// Owns the remote picture of a session: frames from every path enter through _enqueueFrame,
// wait in a short queue with its drop rule, are acknowledged as they are taken, decoded (ahead
// on the pool where the decoder allows it, in order where it does not) and written into the one
// picture of the remote screen, whose damage the viewer takes. It is the viewer's picture
// source. UI thread only; decoding runs where the frame's decoder puts it.
class FramePipeline : public QObject, public RemoteScreenSource {
  Q_OBJECT

 public:
  // Null: no H.264 pictures (frames are still taken and acknowledged).
  explicit FramePipeline(NativeH264Decoder* h264Decoder, QObject* parent = nullptr);
  ~FramePipeline() override;

  // One credit per frame taken from the queue, before parsing.
  void setAcknowledge(std::function<void()> acknowledge) { _acknowledge = std::move(acknowledge); }

  // The one entry for frames, whichever path brought them.
  void _enqueueFrame(QByteArray bytes);  // NOLINT(readability-identifier-naming): the protocol's name

  // The stream restarts (the relay came back): frames are taken and acknowledged but not shown
  // until a key frame, so nothing is painted over a picture the gap made stale.
  void awaitKeyFrame() { _awaitingKeyFrame = true; }
  bool awaitingKeyFrame() const { return _awaitingKeyFrame; }
  // Whether a fresh key frame has been asked for since the last one was shown.
  bool keyFrameWanted() const { return _keyFrameWanted; }
  // The codec of the last frame shown, once there is one.
  std::optional<FrameCodec> lastCodec() const { return _lastCodec; }

  // A session was joined: frames are counted from zero again.
  void restartCount() { _frameCount = 0; }
  // The session ended: the queue and the pictures go, pictures still decoding are discarded and
  // the H.264 decoder is closed; the counters stay.
  void clear();

  // --- the picture, read by the viewer ---
  const QImage* picture() const override { return _picture.image(); }
  QRegion takeDamage() override { return _picture.takeDamage(); }
  int64_t remoteWidth() const override { return _remoteWidth; }
  int64_t remoteHeight() const override { return _remoteHeight; }
  int64_t frameVersion() const override { return _frameVersion; }
  int64_t frameCount() const override { return _frameCount; }
  void subscribe(QObject* context, std::function<void()> changed) override;
  // The damage not yet taken, without taking it.
  const QRegion& damage() const { return _picture.damage(); }
  // Regions of changed-region frames that had no picture to draw since the last clear.
  int64_t regionsMissed() const { return _picture.regionsMissed(); }

  // A frame as it waits: its codec and kind read once, on arrival.
  struct QueuedFrame {
    QByteArray bytes;
    bool h264 = false;
    bool keyFrame = false;
  };
  const std::deque<QueuedFrame>& frameQueue() const { return _frameQueue; }
  bool draining() const { return _draining; }
  NativeH264Decoder* h264Decoder() const { return _h264.native(); }

 signals:
  // A frame was shown (the picture or its size changed); only the viewer and frame counters
  // listen.
  void pictureChanged();
  // What is shown was cut (H.264 frames dropped from an overfull queue): a fresh key frame would
  // mend it. Once until a key frame is shown.
  void keyFrameRequested();

 private:
  struct Decoding;

  QCoro::Task<> _drainFrames();
  void _takeFrames();
  FrameDecoder& _decoderFor(const QueuedFrame& frame);
  void _show(const ScreenFrame& frame, FrameUpdate update);
  void _shown();
  void _wantKeyFrame();
  void _dropQueuedH264();

  std::function<void()> _acknowledge;
  PoolPictureDecoder _pictures;
  H264FrameDecoder _h264;

  std::deque<QueuedFrame> _frameQueue;
  bool _draining = false;
  // While draining: the frames whose pictures are being decoded (owned by the drain), and whether
  // the drain is waiting for the one taken out before them.
  std::deque<Decoding>* _decoding = nullptr;
  bool _awaitingDecode = false;
  // Bumped when a session ends, so a picture decoded for an earlier session is discarded.
  quint64 _epoch = 0;
  bool _awaitingKeyFrame = false;
  // H.264 frames are dropped on arrival until the next key frame (the queue overflowed).
  bool _h264Resync = false;
  bool _keyFrameWanted = false;
  qsizetype _queuedBytes = 0;
  std::optional<FrameCodec> _lastCodec;

  int64_t _frameCount = 0;
  int64_t _frameVersion = 0;
  RemotePicture _picture;
  // The last write into the picture was the H.264 decoder's, so its next picture's changes are
  // relative to what is there.
  bool _pictureIsLastH264 = false;
  int64_t _remoteWidth = 0;
  int64_t _remoteHeight = 0;
};

}  // namespace qv
