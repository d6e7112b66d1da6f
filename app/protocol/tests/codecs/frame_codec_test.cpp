/*
 * Checks the screen frame decoder and the small functions that look at a frame's first bytes
 * without decoding it. A frame is a 16-byte header followed by regions, each with a 12-byte header
 * and its data. Decoded regions share the frame's buffer, so the tests cover both the missing copy
 * and the lifetime of the bytes. Tables then separate the oddities that are accepted from the
 * damage that is refused, by FormatError for the magic byte and RangeError for the rest.
 */
#include <gtest/gtest.h>

#include <functional>

#include "codecs/codec_errors.h"
#include "codecs/frame_codec.h"
#include "fixtures.h"

using namespace qv;
using namespace qv::fixtures;

TEST(FrameCodec, ParsesHeaderAndRegionsInOrder) {
  const QByteArray raw =
      frame(3, true, 65535, 65535, {{1, 2, 3, 4, "abc"}, {5, 6, 7, 8, ""}, {9, 10, 11, 12, "z"}});
  const ScreenFrame f = FrameCodecCodec::decode(raw);
  EXPECT_EQ(f.codec, FrameCodec::jpeg);
  EXPECT_TRUE(f.keyFrame);
  EXPECT_EQ(f.width, 65535);  // unsigned, never negative
  EXPECT_EQ(f.height, 65535);
  ASSERT_EQ(f.regions.size(), 3);
  EXPECT_EQ(f.regions[0].x, 1);
  EXPECT_EQ(f.regions[0].height, 4);
  EXPECT_EQ(f.regions[0].data(), QByteArrayView("abc"));
  // An empty region in the middle must take up just its 12-byte header, or the third region would
  // be read from the wrong place.
  EXPECT_TRUE(f.regions[1].data().isEmpty());
  EXPECT_EQ(f.regions[2].width, 11);
  EXPECT_EQ(f.regions[2].data(), QByteArrayView("z"));
  // The region looks into the frame's buffer rather than a copy.
  EXPECT_EQ(f.regions[0].data().data(), raw.constData() + 16 + 12);
}

TEST(FrameCodec, RegionKeepsItsBytesAliveAfterTheFrameIsGone) {
  std::optional<DirtyRegion> region;
  {
    QByteArray raw = frame(3, false, 10, 10, {{0, 0, 1, 1, "payload"}});
    // The decoded frame is a temporary that dies at the end of this statement, so from here on the
    // region alone has to hold the buffer.
    region = FrameCodecCodec::decode(raw).regions.first();
    raw.fill('\0');  // detaches the local copy; the region's share is untouched
  }
  EXPECT_EQ(region->data(), QByteArrayView("payload"));
}

TEST(FrameCodec, AcceptsTableOfValidOddities) {
  struct Case {
    const char* name;
    QByteArray bytes;
    std::function<void(const ScreenFrame&)> check;
  };
  // The region count sits at offsets 12 and 13. A frame may end right after it when the count is
  // 0, but a cut at 13 bytes splits the count and is refused below.
  QByteArray fourteen = frame(3, false, 640, 480, {}).left(14);
  QByteArray trailing = frame(1, false, 10, 10, {{0, 0, 1, 1, "ab"}}) + QByteArray("trailing");
  QByteArray reserved = frame(0, false, 10, 10, {{0, 0, 1, 1, "ab"}}, 0xFE);
  // Bytes 3 to 7 and 14 to 15 are filled with non-zero values to show that they change nothing in
  // the decoded frame.
  for (int i = 3; i < 8; ++i) reserved[i] = char(0xAA);
  reserved[14] = char(0xFF);
  reserved[15] = char(0x7F);
  const Case cases[] = {
      {"14-byte frame without regions", fourteen,
       [](const ScreenFrame& f) {
         EXPECT_EQ(f.width, 640);
         EXPECT_TRUE(f.regions.isEmpty());
       }},
      {"codec 2 is h264", frame(2, false, 1, 1, {}),
       [](const ScreenFrame& f) { EXPECT_EQ(f.codec, FrameCodec::h264); }},
      {"trailing bytes ignored", trailing,
       [](const ScreenFrame& f) {
         ASSERT_EQ(f.regions.size(), 1);
         EXPECT_EQ(f.regions[0].data(), QByteArrayView("ab"));
       }},
      {"reserved bytes and other flag bits", reserved,
       [](const ScreenFrame& f) {
         EXPECT_FALSE(f.keyFrame);
         EXPECT_EQ(f.codec, FrameCodec::raw);
         EXPECT_EQ(f.regions.size(), 1);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.check(FrameCodecCodec::decode(c.bytes));
  }
}

TEST(FrameCodec, RejectsTableOfBrokenFrames) {
  QByteArray wrongMagic = frame(3, true, 10, 10, {});
  wrongMagic[0] = 0x50;
  QByteArray overlong = frame(3, false, 10, 10, {{0, 0, 1, 1, "abcd"}});
  // The region still announces four bytes, of which three are left.
  overlong.chop(1);
  QByteArray manyRegions = frame(3, false, 10, 10, {});
  // The count becomes 65535 with no region behind it, so reading must stop at the first missing
  // region header.
  manyRegions[12] = char(0xFF);
  manyRegions[13] = char(0xFF);
  QByteArray hugeLength = frame(3, false, 10, 10, {{0, 0, 1, 1, "a"}});
  // The first region's length follows the 16 header bytes and four 16-bit fields: 16 + 8 = 24. It
  // becomes 4294967295 with one byte of data present.
  for (int i = 24; i < 28; ++i) hugeLength[i] = char(0xFF);

  struct Case {
    const char* name;
    QByteArray bytes;
    bool formatError;
  };
  const Case cases[] = {
      {"empty", QByteArray(), false},
      {"wrong magic", wrongMagic, true},
      {"codec 4", frame(4, false, 1, 1, {}), false},
      {"header cut at 13 bytes", frame(3, false, 1, 1, {}).left(13), false},
      {"region data past the end", overlong, false},
      {"65535 regions announced, none present", manyRegions, false},
      {"region length 4 GiB", hugeLength, false},
      {"region header cut", frame(3, false, 1, 1, {{0, 0, 1, 1, ""}}).left(20), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.formatError) {
      // A plain try block, because the exception's text is checked as well as its type.
      try {
        FrameCodecCodec::decode(c.bytes);
        ADD_FAILURE() << "decoded";
      } catch (const FormatError& e) {
        EXPECT_STREQ(e.what(), "Invalid frame magic byte");
      }
    } else {
      EXPECT_THROW(FrameCodecCodec::decode(c.bytes), RangeError);
    }
  }
}

TEST(FrameCodec, QuickLooksReadRawBytesWithoutTheMagic) {
  // Bit 0 of the third byte marks a key frame, whatever the first byte is. Input too short to hold
  // the byte in question gives false, or nullopt for the codec.
  EXPECT_TRUE(frameBytesAreKeyFrame(bytes({0, 0, 1})));
  EXPECT_FALSE(frameBytesAreKeyFrame(bytes({0x51, 0})));
  EXPECT_FALSE(frameBytesAreKeyFrame(bytes({0x51, 3, 2})));
  EXPECT_TRUE(frameBytesAreH264(bytes({9, 2})));
  EXPECT_FALSE(frameBytesAreH264(bytes({2})));
  EXPECT_FALSE(frameBytesAreH264(bytes({0x51, 3})));
  EXPECT_EQ(frameBytesCodec(bytes({0x51, 3})), FrameCodec::jpeg);
  EXPECT_EQ(frameBytesCodec(bytes({0x51, 0})), FrameCodec::raw);
  // The codec numbers end at 3, so 4 and 255 name no codec and give nullopt here, where the full
  // decoder throws.
  EXPECT_EQ(frameBytesCodec(bytes({0x51, 4})), std::nullopt);
  EXPECT_EQ(frameBytesCodec(bytes({0x51, 0xff})), std::nullopt);
  EXPECT_EQ(frameBytesCodec(bytes({0x51})), std::nullopt);
}
