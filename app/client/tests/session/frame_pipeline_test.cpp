#include <gtest/gtest.h>

#include <QBuffer>
#include <QImage>
#include <QSemaphore>
#include <QSignalSpy>
#include <QTest>

#include <optional>
#include <utility>

#include "features/session/frame_pipeline.h"
#include "features/session/picture_decoder.h"
#include "frame_bytes.h"
#include "picture_bytes.h"

using namespace qv;
using test::frame;
using test::jpeg;
using test::Region;

namespace {

// A pipeline without H.264 that counts its acknowledgements and what it saw arrive.
struct Pipeline {
  FramePipeline pipeline{nullptr};
  int acknowledgements = 0;
  int arrivals = 0;

  Pipeline() {
    pipeline.setAcknowledge([this] { ++acknowledgements; });
    pipeline.setArrivalTap([this](const QByteArray&) { ++arrivals; });
  }

  bool idle() const { return pipeline.frameQueue().empty() && !pipeline.draining(); }
};

// Holds every decoding thread, so the frame being decoded keeps the run busy.
class PoolHold {
 public:
  PoolHold() : _threads(pictureDecodingPool()->maxThreadCount()) {
    for (int i = 0; i < _threads; ++i) {
      pictureDecodingPool()->start([this] { _release.acquire(); });
    }
  }
  ~PoolHold() { release(); }
  void release() {
    _release.release(_threads - _released);
    _released = _threads;
  }

 private:
  QSemaphore _release;
  int _threads;
  int _released = 0;
};

}  // namespace

TEST(FramePipeline, QueueDropsTheOldestChangedRegionFramesFirst) {
  Pipeline p;
  const QByteArray tile = jpeg(8, 8, Qt::red);
  const auto changed = [&](int id) { return frame(3, false, 100, 100, {{id, 0, 8, 8, tile}}); };
  const QByteArray key = frame(3, true, 100, 100, {{0, 0, 100, 100, jpeg(100, 100, Qt::black)}});

  PoolHold hold;
  p.pipeline._enqueueFrame(changed(0));  // taken at once
  p.pipeline._enqueueFrame(key);
  for (int id = 1; id <= 6; ++id) p.pipeline._enqueueFrame(changed(id));
  ASSERT_EQ(p.pipeline.frameQueue().size(), 4u);
  EXPECT_EQ(p.pipeline.frameQueue()[0], key);  // the key frame survives behind it
  EXPECT_EQ(p.pipeline.frameQueue()[1], changed(4));
  EXPECT_EQ(p.pipeline.frameQueue()[3], changed(6));

  // H.264 frames never trim the queue.
  for (int i = 0; i < 6; ++i) p.pipeline._enqueueFrame(frame(2, false, 100, 100, {}));
  EXPECT_EQ(p.pipeline.frameQueue().size(), 10u);
  hold.release();
  ASSERT_TRUE(QTest::qWaitFor([&] { return p.idle(); }, 5000));
  EXPECT_EQ(p.arrivals, 14);  // every arrival, dropped ones too
  EXPECT_EQ(p.acknowledgements, 11);  // every frame taken; the dropped ones are not
  EXPECT_EQ(p.pipeline.frameCount(), 5);  // changed 0, key, changed 4 to 6
  // The frames that waited together were decoded in one pass and shown in their order: the key
  // frame cleared the first tile, the later tiles lie over it.
  ASSERT_TRUE(p.pipeline.baseImage());
  EXPECT_EQ(p.pipeline.baseImage()->pixelColor(50, 50), QColor(Qt::black));
  ASSERT_EQ(p.pipeline.tiles().size(), 3);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(p.pipeline.tiles()[i].x, 4 + i);
}

TEST(FramePipeline, InOrderFramesWaitForThePicturesBeforeThem) {
  Pipeline p;
  PoolHold hold;
  // A picture frame is decoding; the H.264 frame behind it is not taken until it is shown.
  p.pipeline._enqueueFrame(frame(3, true, 100, 100, {{0, 0, 100, 100, jpeg(100, 100, Qt::black)}}));
  p.pipeline._enqueueFrame(frame(2, false, 100, 100, {}));
  EXPECT_EQ(p.acknowledgements, 1);
  EXPECT_EQ(p.pipeline.frameQueue().size(), 1u);
  hold.release();
  ASSERT_TRUE(QTest::qWaitFor([&] { return p.idle(); }, 5000));
  EXPECT_EQ(p.acknowledgements, 2);
}

TEST(FramePipeline, TileCountIsCappedOldestFirst) {
  Pipeline p;
  const QByteArray tile = jpeg(4, 4, Qt::red);
  p.pipeline._enqueueFrame(frame(3, true, 100, 100, {{0, 0, 100, 100, jpeg(100, 100, Qt::black)}}));
  std::vector<Region> regions;
  for (int i = 0; i < kMaxTiles + 1; ++i) regions.push_back({i % 100, i / 100, 4, 4, tile});
  p.pipeline._enqueueFrame(frame(3, false, 100, 100, regions));
  ASSERT_TRUE(QTest::qWaitFor([&] { return p.pipeline.frameCount() == 2; }, 10000));
  ASSERT_EQ(p.pipeline.tiles().size(), kMaxTiles);
  EXPECT_EQ(p.pipeline.tiles().first().x, 1);  // the first region's tile was evicted
}

TEST(FramePipeline, ClearDiscardsPicturesStillDecodingAndKeepsTheCount) {
  Pipeline p;
  QSignalSpy pictures(&p.pipeline, &FramePipeline::pictureChanged);
  p.pipeline._enqueueFrame(frame(3, true, 64, 48, {{0, 0, 64, 48, jpeg(64, 48, Qt::red)}}));
  ASSERT_TRUE(QTest::qWaitFor([&] { return p.pipeline.frameCount() == 1; }, 5000));
  EXPECT_EQ(pictures.count(), 1);

  PoolHold hold;
  p.pipeline._enqueueFrame(frame(3, true, 64, 48, {{0, 0, 64, 48, jpeg(64, 48, Qt::blue)}}));
  p.pipeline.clear();
  hold.release();
  ASSERT_TRUE(QTest::qWaitFor([&] { return p.idle(); }, 5000));
  EXPECT_EQ(p.pipeline.baseImage(), nullptr);  // the late picture was not shown
  EXPECT_EQ(p.pipeline.remoteWidth(), 0);
  EXPECT_EQ(p.pipeline.frameCount(), 1);
  p.pipeline.restartCount();
  EXPECT_EQ(p.pipeline.frameCount(), 0);
}

namespace {

// A real JPEG whose frame header claims `side` by `side` pixels: a decoder that believes the
// header allocates for that size.
QByteArray claimingSize(QByteArray picture, int side) {
  for (qsizetype i = 2; i + 8 < picture.size(); ++i) {
    const auto marker = static_cast<uchar>(picture[i + 1]);
    if (static_cast<uchar>(picture[i]) == 0xFF && marker >= 0xC0 && marker <= 0xC2) {
      picture[i + 5] = picture[i + 7] = static_cast<char>(side >> 8);
      picture[i + 6] = picture[i + 8] = static_cast<char>(side & 0xFF);
      break;
    }
  }
  return picture;
}

// A `width` by `height` picture in an image format Qt can write; empty when no installed writer
// knows the format.
QByteArray encoded(const char* format, int width = 12, int height = 6) {
  QImage image(width, height, QImage::Format_RGB32);
  image.fill(Qt::green);
  QByteArray out;
  QBuffer buffer(&out);
  buffer.open(QIODevice::WriteOnly);
  return image.save(&buffer, format) ? out : QByteArray();
}

}  // namespace

TEST(PictureDecoder, HeaderSizeIsCheckedBeforeAnyPixelIsAllocated) {
  const QByteArray bomb = claimingSize(jpeg(16, 16, Qt::red), 16000);
  EXPECT_EQ(pictureSize(FrameCodec::jpeg, bomb), QSize(16000, 16000));
  EXPECT_TRUE(decodePicture(FrameCodec::jpeg, bomb).isNull());  // 256 Mpx: beyond the largest picture
  EXPECT_TRUE(decodePicture(FrameCodec::jpeg, bomb, QSize(16, 16)).isNull());
  EXPECT_EQ(decodePicture(FrameCodec::jpeg, jpeg(16, 16, Qt::red), QSize(16, 16)).size(), QSize(16, 16));
  EXPECT_TRUE(decodePicture(FrameCodec::jpeg, jpeg(16, 16, Qt::red), QSize(16, 8)).isNull());
  // Qt's readers, by the same rule.
  EXPECT_EQ(decodePicture(FrameCodec::raw, encoded("png", 20, 10), QSize(20, 10)).size(), QSize(20, 10));
  EXPECT_TRUE(decodePicture(FrameCodec::raw, encoded("png", 20, 10), QSize(10, 20)).isNull());
  EXPECT_TRUE(pictureSizeAllowed(15360, 2160));
  EXPECT_FALSE(pictureSizeAllowed(16385, 100));
  EXPECT_FALSE(pictureSizeAllowed(16384, 16384));
}

TEST(PictureDecoder, ARegionIsReadOnlyByTheReaderOfTheCodecItsFrameNames) {
  // Each format with the one codec whose reader takes it, if any.
  const std::pair<const char*, std::optional<FrameCodec>> cases[] = {
      {"jpeg", FrameCodec::jpeg}, {"webp", FrameCodec::webp}, {"png", FrameCodec::raw},
      {"xpm", std::nullopt},      {"tiff", std::nullopt},     {"ico", std::nullopt},
      {"wbmp", std::nullopt},     {"ppm", std::nullopt},      {"xbm", std::nullopt},
      {"bmp", std::nullopt},
  };
  for (const auto& [format, reader] : cases) {
    const QByteArray bytes = encoded(format);
    if (bytes.isEmpty()) {
      // The formats the wire names are always there; the others only with their plugin.
      EXPECT_FALSE(reader.has_value()) << format << " cannot be written here";
      continue;
    }
    for (const FrameCodec codec : {FrameCodec::raw, FrameCodec::webp, FrameCodec::h264, FrameCodec::jpeg}) {
      const bool readable = codec == reader;
      SCOPED_TRACE(testing::Message() << format << " in a frame of codec " << static_cast<int>(codec));
      EXPECT_EQ(decodePicture(codec, bytes, QSize(12, 6)).size(), readable ? QSize(12, 6) : QSize(0, 0));
      EXPECT_EQ(decodePicture(codec, bytes).isNull(), !readable);
      EXPECT_EQ(pictureSize(codec, bytes).isValid(), readable);
    }
  }
}

TEST(FramePipeline, OnlyTheReaderOfTheFramesCodecMakesItsPictures) {
  Pipeline p;
  // A PNG in a key frame that says JPEG; a BMP and a JPEG in a raw frame (read as PNG).
  p.pipeline._enqueueFrame(frame(3, true, 12, 6, {{0, 0, 12, 6, encoded("png")}}));
  p.pipeline._enqueueFrame(frame(0, false, 12, 6, {{0, 0, 12, 6, encoded("bmp")}, {0, 0, 12, 6, jpeg(12, 6, Qt::red)}}));
  ASSERT_TRUE(QTest::qWaitFor([&] { return p.idle(); }, 5000));
  EXPECT_EQ(p.pipeline.frameCount(), 2);
  EXPECT_FALSE(p.pipeline.baseImage());
  EXPECT_TRUE(p.pipeline.tiles().empty());
  p.pipeline._enqueueFrame(frame(3, true, 12, 6, {{0, 0, 12, 6, jpeg(12, 6, Qt::red)}}));
  p.pipeline._enqueueFrame(frame(0, false, 12, 6, {{2, 1, 4, 4, encoded("png", 4, 4)}}));
  ASSERT_TRUE(QTest::qWaitFor([&] { return p.idle(); }, 5000));
  EXPECT_TRUE(p.pipeline.baseImage());
  EXPECT_EQ(p.pipeline.tiles().size(), 1);
}

TEST(FramePipeline, PicturesOfAnotherSizeThanTheirPlaceAreRefused) {
  Pipeline p;
  // A key frame whose picture is not the screen's size keeps the picture there is.
  p.pipeline._enqueueFrame(frame(3, true, 64, 48, {{0, 0, 64, 48, jpeg(64, 48, Qt::black)}}));
  p.pipeline._enqueueFrame(frame(3, true, 64, 48, {{0, 0, 64, 48, jpeg(32, 48, Qt::white)}}));
  const QByteArray bomb = claimingSize(jpeg(16, 16, Qt::red), 16000);
  std::vector<Region> bombs(64, Region{0, 0, 16, 16, bomb});
  bombs.push_back({16, 16, 8, 8, jpeg(8, 8, Qt::red)});
  p.pipeline._enqueueFrame(frame(3, false, 64, 48, bombs));
  // A screen beyond the largest picture is dropped whole, acknowledged like a malformed frame.
  p.pipeline._enqueueFrame(frame(3, true, 20000, 100, {{0, 0, 16, 16, jpeg(16, 16, Qt::red)}}));
  ASSERT_TRUE(QTest::qWaitFor([&] { return p.idle(); }, 5000));
  EXPECT_EQ(p.acknowledgements, 4);
  EXPECT_EQ(p.pipeline.frameCount(), 3);
  EXPECT_EQ(p.pipeline.remoteWidth(), 64);
  ASSERT_TRUE(p.pipeline.baseImage());
  EXPECT_EQ(p.pipeline.baseImage()->pixelColor(10, 10), QColor(Qt::black));
  ASSERT_EQ(p.pipeline.tiles().size(), 1);  // only the honest region
  EXPECT_EQ(p.pipeline.tiles()[0].x, 16);
}

TEST(FramePipeline, TilesAreClippedCoveredOnesGoAndEvictionAsksForAKeyFrame) {
  Pipeline p;
  QSignalSpy wanted(&p.pipeline, &FramePipeline::keyFrameRequested);
  p.pipeline._enqueueFrame(frame(3, true, 100, 100, {{0, 0, 100, 100, jpeg(100, 100, Qt::black)}}));
  // Half outside the picture, wholly outside, and one covered later by a larger tile.
  p.pipeline._enqueueFrame(frame(3, false, 100, 100,
                                 {{90, 0, 20, 20, jpeg(20, 20, Qt::red)},
                                  {200, 200, 20, 20, jpeg(20, 20, Qt::red)},
                                  {10, 10, 8, 8, jpeg(8, 8, Qt::red)}}));
  p.pipeline._enqueueFrame(frame(3, false, 100, 100, {{0, 0, 40, 40, jpeg(40, 40, Qt::blue)}}));
  ASSERT_TRUE(QTest::qWaitFor([&] { return p.idle(); }, 5000));
  ASSERT_EQ(p.pipeline.tiles().size(), 2);
  const RemoteTile& clipped = p.pipeline.tiles()[0];
  EXPECT_EQ(QRect(clipped.x, clipped.y, clipped.width, clipped.height), QRect(90, 0, 10, 20));
  EXPECT_EQ(clipped.image.size(), QSize(10, 20));
  EXPECT_EQ(p.pipeline.tilePixels(), 10 * 20 + 40 * 40);
  EXPECT_EQ(wanted.count(), 0);

  // Tiles beyond the pixel budget (the larger of twice the screen and 2048 x 2048) evict the
  // oldest, which would bring back stale content: a key frame is wanted, once.
  const QByteArray green = jpeg(60, 60, Qt::green);
  for (int round = 0; round < 6; ++round) {
    std::vector<Region> many;  // 41 x 41 different places of 3600 pixels each: 6 Mpx in all
    for (int i = round * 300; i < std::min(1681, round * 300 + 300); ++i) many.push_back({i % 41, i / 41, 60, 60, green});
    p.pipeline._enqueueFrame(frame(3, false, 100, 100, many));
    ASSERT_TRUE(QTest::qWaitFor([&] { return p.idle(); }, 20000));
  }
  EXPECT_LE(p.pipeline.tilePixels(), int64_t{2048} * 2048);
  EXPECT_EQ(wanted.count(), 1);
  EXPECT_TRUE(p.pipeline.keyFrameWanted());
  p.pipeline._enqueueFrame(frame(3, true, 100, 100, {{0, 0, 100, 100, jpeg(100, 100, Qt::black)}}));
  ASSERT_TRUE(QTest::qWaitFor([&] { return p.idle(); }, 5000));
  EXPECT_FALSE(p.pipeline.keyFrameWanted());
  EXPECT_EQ(p.pipeline.tilePixels(), 0);
}

TEST(FramePipeline, OverfullH264QueueDropsUpToTheNextKeyFrame) {
  Pipeline p;
  QSignalSpy wanted(&p.pipeline, &FramePipeline::keyFrameRequested);
  PoolHold hold;
  // A picture frame is decoding; the H.264 frames behind it wait in the queue.
  p.pipeline._enqueueFrame(frame(3, true, 100, 100, {{0, 0, 100, 100, jpeg(100, 100, Qt::black)}}));
  const QByteArray delta = frame(2, false, 100, 100, {{0, 0, 100, 100, QByteArray(10, 'x')}});
  for (int i = 0; i < 300; ++i) p.pipeline._enqueueFrame(delta);
  EXPECT_EQ(p.pipeline.frameQueue().size(), 300u);
  EXPECT_EQ(wanted.count(), 0);
  p.pipeline._enqueueFrame(delta);  // one more than the queue holds
  EXPECT_EQ(p.pipeline.frameQueue().size(), 0u);
  EXPECT_EQ(wanted.count(), 1);
  p.pipeline._enqueueFrame(delta);  // still before a key frame: let go at once
  EXPECT_EQ(p.pipeline.frameQueue().size(), 0u);
  const QByteArray key = frame(2, true, 100, 100, {{0, 0, 100, 100, QByteArray(10, 'k')}});
  p.pipeline._enqueueFrame(key);
  p.pipeline._enqueueFrame(delta);
  EXPECT_EQ(p.pipeline.frameQueue().size(), 2u);
  hold.release();
  ASSERT_TRUE(QTest::qWaitFor([&] { return p.idle(); }, 5000));
  EXPECT_EQ(p.arrivals, 305);
  EXPECT_EQ(p.acknowledgements, 305);  // dropped H.264 frames still return their credit
}
