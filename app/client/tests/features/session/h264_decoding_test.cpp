// H.264 pictures through the real native library, decoded on the decoder's own thread.
#include <gtest/gtest.h>

#include <QTest>

#include <cstdlib>
#include <memory>
#include <vector>

#include "features/session/frame_pipeline.h"
#include "features/session/native_decoder.h"
#include "features/session/picture_decoder.h"
#include "frame_bytes.h"
#include "picture_bytes.h"
#include "quorvan_native.h"

using namespace qv;

namespace {

constexpr int kWidth = 320;
constexpr int kHeight = 240;

// Access units of a stream whose pictures are all `color`, the first one a key frame.
std::vector<QByteArray> units(QColor color, int frames) {
  std::vector<QByteArray> out;
  if (qv_h264_enc_open(kWidth, kHeight, 30, 2000) != 0) {
    return out;
  }
  QImage picture(kWidth, kHeight, QImage::Format_RGB32);  // B, G, R, X in memory
  for (int i = 0; i < frames; ++i) {
    picture.fill(color);
    picture.setPixelColor(i, 0, Qt::white);  // every picture a little different
    uint8_t* unit = nullptr;
    int length = 0;
    if (qv_h264_enc_encode(picture.constBits(), kWidth, kHeight, i == 0 ? 1 : 0, &unit, &length) == 0) {
      out.emplace_back(reinterpret_cast<const char*>(unit), length);
    }
    qv_free(unit);
  }
  qv_h264_enc_close();
  return out;
}

// The same stream in frames.
std::vector<QByteArray> stream(QColor color, int frames) {
  std::vector<QByteArray> out;
  for (const QByteArray& unit : units(color, frames)) {
    out.push_back(test::frame(2, out.empty(), kWidth, kHeight, {{0, 0, kWidth, kHeight, unit}}));
  }
  return out;
}

bool near(QColor a, QColor b) {
  return std::abs(a.red() - b.red()) < 24 && std::abs(a.green() - b.green()) < 24 && std::abs(a.blue() - b.blue()) < 24;
}

class H264Decoding : public ::testing::Test {
 public:
  void SetUp() override {
    decoder = NativeH264Decoder::loadFrom(QStringLiteral(QV_NATIVE_LIBRARY_PATH));
    ASSERT_TRUE(decoder);
    red = stream(QColor(220, 30, 30), 8);
    blue = stream(QColor(30, 40, 220), 8);
    if (red.size() != 8 || blue.size() != 8) GTEST_SKIP() << "OpenH264 is not available";
    pipeline = std::make_unique<FramePipeline>(decoder.get());
    pipeline->setAcknowledge([this] { ++acknowledgements; });
  }

  bool idle() const { return pipeline->frameQueue().empty() && !pipeline->draining(); }

  std::unique_ptr<NativeH264Decoder> decoder;
  std::unique_ptr<FramePipeline> pipeline;
  std::vector<QByteArray> red, blue;
  int acknowledgements = 0;
};

TEST_F(H264Decoding, PicturesComeInOrderAndASessionsLateOnesAreDropped) {
  for (const QByteArray& f : red) pipeline->_enqueueFrame(f);
  ASSERT_TRUE(QTest::qWaitFor([&] { return idle(); }, 10000));
  EXPECT_EQ(pipeline->frameCount(), 8);
  EXPECT_EQ(acknowledgements, 8);
  ASSERT_TRUE(pipeline->picture());
  EXPECT_EQ(pipeline->picture()->format(), QImage::Format_RGB32);  // painted without a conversion
  EXPECT_EQ(pipeline->picture()->size(), QSize(kWidth, kHeight));
  EXPECT_TRUE(near(pipeline->picture()->pixelColor(100, 100), QColor(220, 30, 30)));
  EXPECT_TRUE(decoder->isOpen());

  // The session ends while one of its frames decodes (the rest wait their turn and go with the
  // queue); the next session's stream starts on a fresh decoder and only its pictures are shown.
  // How many frames the worker finished before the end depends on the machine: a decode done
  // before it is awaited goes on at once.
  for (const QByteArray& f : red) pipeline->_enqueueFrame(f);
  const int shownBefore = pipeline->frameCount();
  const int takenBefore = acknowledgements;
  ASSERT_GT(takenBefore, 8);
  pipeline->clear();
  for (const QByteArray& f : blue) pipeline->_enqueueFrame(f);
  ASSERT_TRUE(QTest::qWaitFor([&] { return idle(); }, 10000));
  EXPECT_EQ(pipeline->frameCount(), shownBefore + 8);  // the one in flight at the end never shows
  ASSERT_TRUE(pipeline->picture());
  EXPECT_TRUE(near(pipeline->picture()->pixelColor(100, 100), QColor(30, 40, 220)));
  EXPECT_EQ(acknowledgements, takenBefore + 8);

  // A pipeline and its decoder that go while decodes run leave nothing behind (the sanitizers
  // would say).
  for (const QByteArray& f : blue) pipeline->_enqueueFrame(f);
  pipeline.reset();
  decoder.reset();
  QTest::qWait(100);
}

// Each picture comes with where it differs from the one before, found on the decoder's thread,
// and that is the damage the viewer takes. The first picture of a session, and the first after
// anything else wrote into the picture, damage all of it.
TEST_F(H264Decoding, EachPictureDamagesWhereItDiffersFromTheOneBefore) {
  std::vector<QImage> shown;
  std::vector<QRegion> damage;
  QObject::connect(pipeline.get(), &FramePipeline::pictureChanged, [&] {
    if (pipeline->picture()) {
      shown.push_back(pipeline->picture()->copy());
      damage.push_back(pipeline->takeDamage());
    }
  });
  const QRegion all(0, 0, kWidth, kHeight);
  for (const QByteArray& f : red) pipeline->_enqueueFrame(f);
  ASSERT_TRUE(QTest::qWaitFor([&] { return idle(); }, 10000));
  ASSERT_EQ(shown.size(), 8u);
  EXPECT_EQ(damage[0], all);
  for (size_t i = 1; i < shown.size(); ++i) {
    EXPECT_EQ(damage[i], pictureDifferences(shown[i - 1], shown[i])) << i;
    EXPECT_FALSE(damage[i].isEmpty());  // a white pixel moved along the top row
    EXPECT_NE(damage[i], all) << i;
  }

  pipeline->clear();
  EXPECT_TRUE(pipeline->takeDamage().isEmpty());
  shown.clear();
  damage.clear();
  // A JPEG region drawn between two H.264 pictures: the next one's changes are relative to a
  // picture that is no longer there, so it damages everything.
  pipeline->_enqueueFrame(blue[0]);
  pipeline->_enqueueFrame(blue[1]);
  pipeline->_enqueueFrame(test::frame(3, false, kWidth, kHeight, {{8, 8, 16, 16, test::jpeg(16, 16, Qt::green)}}));
  pipeline->_enqueueFrame(blue[2]);
  pipeline->_enqueueFrame(blue[3]);
  ASSERT_TRUE(QTest::qWaitFor([&] { return idle(); }, 10000));
  ASSERT_EQ(damage.size(), 5u);
  EXPECT_EQ(damage[0], all);  // nothing to compare with after the session ended
  EXPECT_EQ(damage[2], QRegion(8, 8, 16, 16));
  EXPECT_EQ(damage[3], all);
  EXPECT_EQ(damage[4], pictureDifferences(shown[3], shown[4]));
}

QImage decoded(NativeH264Decoder& decoder, const QByteArray& unit) {
  std::optional<NativeH264Decoder::Picture> picture = QCoro::waitFor(decoder.decode(unit));
  return picture ? picture->image.copy() : QImage();
}

std::vector<QImage> decodedAlone(NativeH264Decoder& decoder, const std::vector<QByteArray>& stream) {
  std::vector<QImage> out;
  for (const QByteArray& unit : stream) out.push_back(decoded(decoder, unit));
  decoder.dispose();
  return out;
}

// A live session and an open recording decode side by side, each through a decoder of its own:
// interleaved, each stream gives the pictures it gives alone, and one ending closes only its own.
TEST(H264Decoders, EachUserDecodesItsOwnStream) {
  std::unique_ptr<NativeH264Decoder> live = NativeH264Decoder::loadFrom(QStringLiteral(QV_NATIVE_LIBRARY_PATH));
  ASSERT_TRUE(live);
  std::unique_ptr<NativeH264Decoder> player = live->another();
  ASSERT_TRUE(live->ownsDecoder());
  const std::vector<QByteArray> red = units(QColor(220, 30, 30), 8);
  const std::vector<QByteArray> blue = units(QColor(30, 40, 220), 8);
  if (red.size() != 8 || blue.size() != 8) GTEST_SKIP() << "OpenH264 is not available";
  const std::vector<QImage> redAlone = decodedAlone(*live, red);
  const std::vector<QImage> blueAlone = decodedAlone(*player, blue);
  ASSERT_FALSE(redAlone.back().isNull());
  ASSERT_FALSE(blueAlone.back().isNull());

  for (size_t i = 0; i < 8; ++i) {
    EXPECT_EQ(decoded(*live, red[i]), redAlone[i]) << i;
    if (i < 4) {
      EXPECT_EQ(decoded(*player, blue[i]), blueAlone[i]) << i;
    } else if (i == 4) {
      player->dispose();  // the player is cleared mid-way; the live stream goes on
    }
  }
  EXPECT_TRUE(live->isOpen());
  EXPECT_TRUE(QTest::qWaitFor([&] { return !player->isOpen(); }, 2000));

  // The player opens its next recording on a fresh decoder and skips ahead to a picture.
  for (size_t i = 0; i < 5; ++i) EXPECT_TRUE(QCoro::waitFor(player->advance(blue[i])));
  EXPECT_EQ(decoded(*player, blue[5]), blueAlone[5]);
}

// A library with only the base exports (no decode-into, no advance, no handles) decodes the same
// pictures through its one decoder, and an instance that lets it go leaves it open for the others.
TEST(H264Decoders, ALibraryWithTheBaseExportsDecodesTheSamePictures) {
#ifndef QV_NATIVE_BASE_LIBRARY
  GTEST_SKIP() << "no library with the base exports only in this build";
#else
  std::unique_ptr<NativeH264Decoder> full = NativeH264Decoder::loadFrom(QStringLiteral(QV_NATIVE_LIBRARY_PATH));
  std::unique_ptr<NativeH264Decoder> base = NativeH264Decoder::loadFrom(QStringLiteral(QV_NATIVE_BASE_LIBRARY));
  ASSERT_TRUE(full);
  ASSERT_TRUE(base);
  EXPECT_FALSE(base->ownsDecoder());
  const std::vector<QByteArray> red = units(QColor(220, 30, 30), 8);
  if (red.size() != 8) GTEST_SKIP() << "OpenH264 is not available";
  const std::vector<QImage> expected = decodedAlone(*full, red);
  ASSERT_FALSE(expected.back().isNull());
  EXPECT_EQ(decodedAlone(*base, red), expected);

  std::unique_ptr<NativeH264Decoder> other = base->another();
  for (size_t i = 0; i < 3; ++i) EXPECT_TRUE(QCoro::waitFor(base->advance(red[i])));  // decoded and dropped
  QCoro::waitFor(other->decode(QByteArray()));  // opens its share of the one decoder
  EXPECT_TRUE(other->isOpen());
  other->dispose();
  EXPECT_TRUE(QTest::qWaitFor([&] { return !other->isOpen(); }, 2000));
  for (size_t i = 3; i < 8; ++i) EXPECT_EQ(decoded(*base, red[i]), expected[i]) << i;
#endif
}

}  // namespace
