/*
 * Checks that a clipboard message is one content type byte, 0 for text, followed by the text in
 * UTF-8. Tables fix the bytes in both directions and a round trip ties encode to decode. An
 * unknown type is refused, while broken UTF-8 is not.
 */
#include <gtest/gtest.h>

#include "codecs/clipboard_codec.h"
#include "codecs/codec_errors.h"
#include "fixtures.h"

using namespace qv;
using namespace qv::fixtures;

TEST(ClipboardCodec, DecodesTable) {
  struct Case {
    const char* name;
    QByteArray bytes;
    QString text;
  };
  // A message without even the type byte reads as empty text, and the stray byte 255 turns into
  // one U+FFFD instead of an exception.
  const Case cases[] = {
      {"ascii", bytes({0, 97, 98, 99}), "abc"},
      {"type byte only", bytes({0}), ""},
      {"no bytes", {}, ""},
      {"malformed UTF-8", bytes({0, 255}), QString(QChar(0xFFFD))},
      {"persian", bytes({0, 0xD8, 0xB3}), QStringLiteral("س")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ClipboardData d = ClipboardCodec::decode(c.bytes);
    EXPECT_EQ(d.type, ClipboardContentType::text);
    EXPECT_EQ(d.text, c.text);
  }
}

TEST(ClipboardCodec, EncodesAndRoundTrips) {
  EXPECT_EQ(ClipboardCodec::encode({ClipboardContentType::text, "abc"}), bytes({0, 97, 98, 99}));
  EXPECT_EQ(ClipboardCodec::encode({}), bytes({0}));
  const ClipboardData persian{ClipboardContentType::text, QStringLiteral("سلام")};
  EXPECT_EQ(ClipboardCodec::encode(persian).size(), 1 + 8);  // two bytes a letter
  EXPECT_EQ(ClipboardCodec::decode(ClipboardCodec::encode(persian)), persian);
}

TEST(ClipboardCodec, RejectsUnknownContentType) {
  EXPECT_THROW(ClipboardCodec::decode(bytes({1, 97})), RangeError);
  EXPECT_THROW(ClipboardCodec::decode(bytes({255})), RangeError);
}
