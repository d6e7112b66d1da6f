#include <gtest/gtest.h>

#include <QtConcurrent>

#include <QBuffer>
#include <QImage>
#include <QPainter>
#include <QSemaphore>
#include <QSignalSpy>
#include <QTest>

#include <optional>
#include <utility>

#include "features/session/frame_pipeline.h"
#include "features/session/picture_decoder.h"
#include "features/session/remote_picture.h"
#include "frame_bytes.h"
#include "picture_bytes.h"

using namespace qv;
using test::frame;
using test::jpeg;
using test::Region;

namespace {

// A pipeline without H.264 that counts its acknowledgements.
struct Pipeline {
  FramePipeline pipeline{nullptr};
  int acknowledgements = 0;

  Pipeline() {
    pipeline.setAcknowledge([this] { ++acknowledgements; });
  }

  bool idle() const { return pipeline.frameQueue().empty() && !pipeline.draining(); }
};

// JPEG keeps a flat colour within a few steps.
bool near(QColor a, QColor b) {
  return std::abs(a.red() - b.red()) < 24 && std::abs(a.green() - b.green()) < 24 && std::abs(a.blue() - b.blue()) < 24;
}

// A side of pictures large enough to decode on the pool (smaller frames decode at once).
constexpr int kPooled = 600;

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
  const int side = kPooled - 80;
  const QByteArray tile = jpeg(side, side, Qt::red);
  const auto changed = [&](int id) { return frame(3, false, kPooled, kPooled, {{id, 0, side, side, tile}}); };
  const QByteArray key = frame(3, true, kPooled, kPooled, {{0, 0, kPooled, kPooled, jpeg(kPooled, kPooled, Qt::black)}});

  PoolHold hold;
  p.pipeline._enqueueFrame(changed(0));  // taken at once
  p.pipeline._enqueueFrame(key);
  for (int id = 1; id <= 6; ++id) p.pipeline._enqueueFrame(changed(id));
  ASSERT_EQ(p.pipeline.frameQueue().size(), 4u);
  EXPECT_EQ(p.pipeline.frameQueue()[0].bytes, key);  // the key frame survives behind it
  EXPECT_EQ(p.pipeline.frameQueue()[1].bytes, changed(4));
  EXPECT_EQ(p.pipeline.frameQueue()[3].bytes, changed(6));

  // H.264 frames never trim the queue.
  for (int i = 0; i < 6; ++i) p.pipeline._enqueueFrame(frame(2, false, 100, 100, {}));
  EXPECT_EQ(p.pipeline.frameQueue().size(), 10u);
  hold.release();
  ASSERT_TRUE(QTest::qWaitFor([&] { return p.idle(); }, 5000));
  EXPECT_EQ(p.acknowledgements, 11);  // every frame taken; the dropped ones are not
  EXPECT_EQ(p.pipeline.frameCount(), 5);  // changed 0, key, changed 4 to 6
  // The frames that waited together were decoded in one pass and shown in their order: the key
  // frame covered the first region, the later ones lie over it.
  const QImage* picture = p.pipeline.picture();
  ASSERT_TRUE(picture);
  EXPECT_EQ(picture->pixelColor(kPooled - 40, kPooled - 40), QColor(Qt::black));
  EXPECT_EQ(picture->pixelColor(2, 2), QColor(Qt::black));
  for (const int x : {4, 8, 13}) EXPECT_TRUE(near(picture->pixelColor(x, 4), Qt::red)) << x;
  EXPECT_EQ(p.pipeline.regionsMissed(), 0);
}

TEST(FramePipeline, InOrderFramesWaitForThePicturesBeforeThem) {
  Pipeline p;
  PoolHold hold;
  // A picture frame is decoding; the H.264 frame behind it is not taken until it is shown.
  p.pipeline._enqueueFrame(frame(3, true, kPooled, kPooled, {{0, 0, kPooled, kPooled, jpeg(kPooled, kPooled, Qt::black)}}));
  p.pipeline._enqueueFrame(frame(2, false, 100, 100, {}));
  EXPECT_EQ(p.acknowledgements, 1);
  EXPECT_EQ(p.pipeline.frameQueue().size(), 1u);
  hold.release();
  ASSERT_TRUE(QTest::qWaitFor([&] { return p.idle(); }, 5000));
  EXPECT_EQ(p.acknowledgements, 2);
}

// A typed line's worth of regions is decoded and drawn before the call returns: handing it to the
// pool and back would cost more than decoding it.
TEST(FramePipeline, AFrameOfSmallRegionsIsShownAtOnce) {
  Pipeline p;
  p.pipeline._enqueueFrame(frame(3, true, kPooled, kPooled, {{0, 0, kPooled, kPooled, jpeg(kPooled, kPooled, Qt::black)}}));
  ASSERT_TRUE(QTest::qWaitFor([&] { return p.idle(); }, 5000));
  PoolHold hold;
  const QByteArray tile = jpeg(128, 128, Qt::red);
  p.pipeline._enqueueFrame(frame(3, false, kPooled, kPooled, {{0, 0, 128, 128, tile}, {128, 0, 128, 128, tile}}));
  EXPECT_TRUE(p.idle());
  EXPECT_EQ(p.pipeline.frameCount(), 2);
  EXPECT_EQ(p.acknowledgements, 2);
  EXPECT_TRUE(near(p.pipeline.picture()->pixelColor(200, 100), Qt::red));
  EXPECT_EQ(p.pipeline.picture()->pixelColor(300, 100), QColor(Qt::black));
}

// Thousands of regions in one frame are all drawn: there is no tile list to cap, only the one
// picture, and the damage stays a handful of rectangles however scattered the regions are.
TEST(FramePipeline, EveryRegionIsDrawnIntoOnePicture) {
  Pipeline p;
  const QByteArray tile = jpeg(4, 4, Qt::red);
  p.pipeline._enqueueFrame(frame(3, true, 100, 100, {{0, 0, 100, 100, jpeg(100, 100, Qt::black)}}));
  std::vector<Region> regions;
  for (int i = 0; i < 4001; ++i) regions.push_back({(i * 7) % 97, (i * 13) % 97, 4, 4, tile});
  p.pipeline._enqueueFrame(frame(3, false, 100, 100, regions));
  ASSERT_TRUE(QTest::qWaitFor([&] { return p.pipeline.frameCount() == 2; }, 10000));
  EXPECT_EQ(p.pipeline.regionsMissed(), 0);
  ASSERT_TRUE(p.pipeline.picture());
  EXPECT_EQ(p.pipeline.picture()->size(), QSize(100, 100));
  EXPECT_TRUE(near(p.pipeline.picture()->pixelColor(1, 1), Qt::red));  // the first region's place
  EXPECT_LE(p.pipeline.damage().rectCount(), 256);
  EXPECT_TRUE(p.pipeline.takeDamage().contains(QRect(0, 0, 100, 100)));
  EXPECT_TRUE(p.pipeline.damage().isEmpty());  // taken
}

TEST(FramePipeline, ClearDiscardsPicturesStillDecodingAndKeepsTheCount) {
  Pipeline p;
  QSignalSpy pictures(&p.pipeline, &FramePipeline::pictureChanged);
  p.pipeline._enqueueFrame(frame(3, true, 64, 48, {{0, 0, 64, 48, jpeg(64, 48, Qt::red)}}));
  ASSERT_TRUE(QTest::qWaitFor([&] { return p.pipeline.frameCount() == 1; }, 5000));
  EXPECT_EQ(pictures.count(), 1);

  PoolHold hold;
  p.pipeline._enqueueFrame(frame(3, true, kPooled, kPooled, {{0, 0, kPooled, kPooled, jpeg(kPooled, kPooled, Qt::blue)}}));
  p.pipeline.clear();
  hold.release();
  ASSERT_TRUE(QTest::qWaitFor([&] { return p.idle(); }, 5000));
  EXPECT_EQ(p.pipeline.picture(), nullptr);  // the late picture was not shown
  EXPECT_TRUE(p.pipeline.damage().isEmpty());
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
  // Run alone, this test's first reads on the decoding threads fail inside the image readers,
  // and LeakSanitizer's exit scan then crashes on thread-local storage; a good read first avoids it.
  for (int i = 0; i < pictureDecodingPool()->maxThreadCount(); ++i) {
    QtConcurrent::run(pictureDecodingPool(), [] { return QImage::fromData(jpeg(8, 8, Qt::red)); }).waitForFinished();
  }
  Pipeline p;
  // A PNG in a key frame that says JPEG; a BMP and a JPEG in a raw frame (read as PNG).
  p.pipeline._enqueueFrame(frame(3, true, 12, 6, {{0, 0, 12, 6, encoded("png")}}));
  p.pipeline._enqueueFrame(frame(0, false, 12, 6, {{0, 0, 12, 6, encoded("bmp")}, {0, 0, 12, 6, jpeg(12, 6, Qt::red)}}));
  ASSERT_TRUE(QTest::qWaitFor([&] { return p.idle(); }, 5000));
  EXPECT_EQ(p.pipeline.frameCount(), 2);
  EXPECT_FALSE(p.pipeline.picture());
  p.pipeline._enqueueFrame(frame(3, true, 12, 6, {{0, 0, 12, 6, jpeg(12, 6, Qt::red)}}));
  p.pipeline._enqueueFrame(frame(0, false, 12, 6, {{2, 1, 4, 4, encoded("png", 4, 4)}, {0, 0, 12, 6, encoded("bmp")}}));
  ASSERT_TRUE(QTest::qWaitFor([&] { return p.idle(); }, 5000));
  ASSERT_TRUE(p.pipeline.picture());
  EXPECT_EQ(p.pipeline.picture()->pixelColor(3, 2), QColor(Qt::green));
  EXPECT_EQ(p.pipeline.regionsMissed(), encoded("bmp").isEmpty() ? 0 : 1);
}

TEST(FramePipeline, PicturesLargerThanTheirPlaceAreRefused) {
  Pipeline p;
  // A key frame whose picture is larger than its place keeps the picture there is.
  p.pipeline._enqueueFrame(frame(3, true, 64, 48, {{0, 0, 64, 48, jpeg(64, 48, Qt::black)}}));
  p.pipeline._enqueueFrame(frame(3, true, 64, 48, {{0, 0, 64, 48, jpeg(64, 56, Qt::white)}}));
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
  ASSERT_TRUE(p.pipeline.picture());
  EXPECT_EQ(p.pipeline.picture()->pixelColor(10, 10), QColor(Qt::black));
  EXPECT_TRUE(near(p.pipeline.picture()->pixelColor(20, 20), Qt::red));  // only the honest region
  EXPECT_EQ(p.pipeline.regionsMissed(), 64);
}

// A picture smaller than its place is stretched into it; one larger either way, or a place of
// nothing, gives no picture.
TEST(PictureDecoder, PicturesAreStretchedIntoTheirPlaceButNeverShrunk) {
  struct Case {
    QSize picture;
    QSize place;
    bool shown;
  };
  const Case cases[] = {
      {{8, 6}, {16, 12}, true},    // smaller both ways
      {{16, 6}, {16, 12}, true},   // smaller one way
      {{16, 12}, {16, 12}, true},  // equal
      {{24, 12}, {16, 12}, false}, // wider
      {{8, 16}, {16, 12}, false},  // smaller one way, taller the other
      {{16, 12}, {0, 0}, false},   // a place of nothing
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.picture.width() << "x" << c.picture.height() << " in "
                                    << c.place.width() << "x" << c.place.height());
    for (const auto& [codec, bytes] : {std::pair{FrameCodec::jpeg, jpeg(c.picture.width(), c.picture.height(), Qt::red)},
                                       std::pair{FrameCodec::raw, encoded("png", c.picture.width(), c.picture.height())}}) {
      const QImage decoded = decodePicture(codec, bytes, c.place);
      ASSERT_EQ(decoded.isNull(), !c.shown);
      if (c.shown) {
        EXPECT_EQ(decoded.size(), c.place);
        EXPECT_TRUE(near(decoded.pixelColor(c.place.width() - 1, c.place.height() - 1),
                         codec == FrameCodec::jpeg ? QColor(Qt::red) : QColor(Qt::green)));
      }
    }
  }
}

// In the pipeline: a key frame smaller than the screen fills it, and a smaller region fills its
// rectangle and nothing beyond.
TEST(FramePipeline, SmallerPicturesFillTheirPlace) {
  Pipeline p;
  p.pipeline._enqueueFrame(frame(3, true, 64, 48, {{0, 0, 64, 48, jpeg(32, 24, Qt::blue)}}));
  ASSERT_TRUE(QTest::qWaitFor([&] { return p.idle(); }, 5000));
  ASSERT_TRUE(p.pipeline.picture());
  EXPECT_EQ(p.pipeline.picture()->size(), QSize(64, 48));
  EXPECT_TRUE(near(p.pipeline.picture()->pixelColor(63, 47), Qt::blue));
  p.pipeline.takeDamage();
  p.pipeline._enqueueFrame(frame(3, false, 64, 48, {{16, 16, 32, 16, jpeg(16, 8, Qt::red)}}));
  ASSERT_TRUE(QTest::qWaitFor([&] { return p.idle(); }, 5000));
  EXPECT_TRUE(near(p.pipeline.picture()->pixelColor(16, 16), Qt::red));
  EXPECT_TRUE(near(p.pipeline.picture()->pixelColor(47, 31), Qt::red));
  EXPECT_TRUE(near(p.pipeline.picture()->pixelColor(48, 32), Qt::blue));
  EXPECT_EQ(p.pipeline.takeDamage(), QRegion(16, 16, 32, 16));
  EXPECT_EQ(p.pipeline.regionsMissed(), 0);
}

// Each frame's damage is exactly where its regions reach the screen; a key frame damages all of
// it, and a header with a new size stretches what is there. None of it asks for a key frame.
TEST(FramePipeline, RegionsAreClippedAndTheDamageIsExact) {
  Pipeline p;
  QSignalSpy wanted(&p.pipeline, &FramePipeline::keyFrameRequested);
  const auto shown = [&](const QByteArray& bytes) {
    p.pipeline._enqueueFrame(bytes);
    EXPECT_TRUE(QTest::qWaitFor([&] { return p.idle(); }, 5000));
    return p.pipeline.takeDamage();
  };
  EXPECT_EQ(shown(frame(3, true, 100, 100, {{0, 0, 100, 100, jpeg(100, 100, Qt::black)}})), QRegion(0, 0, 100, 100));
  // Half outside the picture, wholly outside, and one inside.
  EXPECT_EQ(shown(frame(3, false, 100, 100,
                        {{90, 0, 20, 20, jpeg(20, 20, Qt::red)},
                         {200, 200, 20, 20, jpeg(20, 20, Qt::red)},
                         {10, 10, 8, 8, jpeg(8, 8, Qt::red)}})),
            QRegion(90, 0, 10, 20) + QRegion(10, 10, 8, 8));
  EXPECT_TRUE(near(p.pipeline.picture()->pixelColor(95, 5), Qt::red));
  EXPECT_EQ(shown(frame(3, false, 100, 100, {{0, 0, 40, 40, jpeg(40, 40, Qt::blue)}})), QRegion(0, 0, 40, 40));
  EXPECT_TRUE(near(p.pipeline.picture()->pixelColor(12, 12), Qt::blue));
  EXPECT_EQ(p.pipeline.regionsMissed(), 0);
  // A region that does not decode changes nothing and damages nothing.
  EXPECT_TRUE(shown(frame(3, false, 100, 100, {{50, 50, 8, 8, QByteArray("not a picture")}})).isEmpty());
  EXPECT_EQ(p.pipeline.regionsMissed(), 1);
  // A new screen size without a key frame: the picture is stretched to it, all of it damaged.
  EXPECT_EQ(shown(frame(3, false, 200, 50, {})), QRegion(0, 0, 200, 50));
  EXPECT_EQ(p.pipeline.picture()->size(), QSize(200, 50));
  EXPECT_EQ(p.pipeline.remoteWidth(), 200);
  EXPECT_EQ(wanted.count(), 0);
  EXPECT_EQ(p.pipeline.frameCount(), 5);
}

// Drawn into one picture, regions that exactly fill their rectangles give what painting the base
// picture and every region over it in order gives at 1:1, see-through and overlapping ones too.
TEST(RemotePictureTest, DrawingRegionsInOrderEqualsPaintingThemOverTheBase) {
  QImage base(96, 54, QImage::Format_RGB32);
  for (int y = 0; y < 54; ++y) {
    for (int x = 0; x < 96; ++x) base.setPixel(x, y, qRgb(x * 2, y * 4, (x * y) % 256));
  }
  QList<DirtyRegion> regions;
  QList<QImage> pictures;
  const auto add = [&](QRect rect, QImage picture) {
    regions.append(DirtyRegion(rect.x(), rect.y(), rect.width(), rect.height(), QByteArray(), 0, 0));
    pictures.append(std::move(picture));
  };
  QImage seeThrough(16, 16, QImage::Format_ARGB32);
  seeThrough.fill(QColor(255, 0, 0, 100));
  for (int i = 0; i < 20; ++i) {
    QImage picture(7 + i, 5 + i, QImage::Format_RGB32);
    picture.fill(QColor((i * 37) % 256, (i * 71) % 256, (i * 13) % 256));
    picture.setPixelColor(i % picture.width(), 0, Qt::white);
    add(QRect((i * 11) % 90, (i * 7) % 50, picture.width(), picture.height()), picture);
  }
  add(QRect(30, 20, 16, 16), seeThrough);
  add(QRect(80, 40, 16, 16), seeThrough);  // partly off the screen

  RemotePicture remote;
  remote.replace(base.copy(), std::nullopt);
  remote.takeDamage();
  const QRegion changed = remote.draw(regions, pictures);
  QImage reference = base.copy();
  {
    QPainter p(&reference);
    QRegion expected;
    for (qsizetype i = 0; i < regions.size(); ++i) {
      p.drawImage(QPoint(regions[i].x, regions[i].y), pictures[i]);
      expected += QRect(regions[i].x, regions[i].y, regions[i].width, regions[i].height).intersected(base.rect());
    }
    EXPECT_EQ(changed, expected);
  }
  ASSERT_TRUE(remote.image());
  EXPECT_TRUE(*remote.image() == reference);
  EXPECT_EQ(remote.takeDamage(), changed);

  // A whole picture of the same size damages only where its decoder says; of another size, all.
  EXPECT_EQ(remote.replace(base.copy(), QRegion(5, 5, 10, 10)), QRegion(5, 5, 10, 10));
  EXPECT_EQ(remote.replace(QImage(40, 30, QImage::Format_RGB32), QRegion(5, 5, 10, 10)), QRegion(0, 0, 40, 30));
  EXPECT_EQ(remote.takeDamage(), QRegion(0, 0, 40, 30));
}

TEST(FramePipeline, OverfullH264QueueDropsUpToTheNextKeyFrame) {
  Pipeline p;
  QSignalSpy wanted(&p.pipeline, &FramePipeline::keyFrameRequested);
  PoolHold hold;
  // A picture frame is decoding; the H.264 frames behind it wait in the queue.
  p.pipeline._enqueueFrame(frame(3, true, kPooled, kPooled, {{0, 0, kPooled, kPooled, jpeg(kPooled, kPooled, Qt::black)}}));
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
  EXPECT_EQ(p.acknowledgements, 305);  // dropped H.264 frames still return their credit
}
