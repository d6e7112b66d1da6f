#include <gtest/gtest.h>

#include <QBuffer>
#include <QImage>
#include <QSemaphore>
#include <QSignalSpy>
#include <QTest>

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
