/*
 * Checks how a JSON payload of unknown shape is turned into bytes. Binary values, Base64 texts and
 * lists of integers are read, and other shapes give nullopt. One bad element spoils a whole list,
 * and an empty payload of a readable shape gives empty bytes, not nullopt.
 */
#include <gtest/gtest.h>

#include "common/payload_bytes.h"

using namespace qv;

TEST(PayloadToBytes, ReadsEveryShapeAPeerSends) {
  struct Case {
    const char* name;
    Json payload;
    std::optional<QByteArray> bytes;
  };
  // Integers keep their low 8 bits: 256 gives 0, -1 gives 0xFF, and 4294967553, which is 2^32 +
  // 257, gives 1. Expected bytes carry a length because a zero byte would end the literal early.
  const Case cases[] = {
      {"binary as is", Json::binary({1, 2, 255}), QByteArray("\x01\x02\xff", 3)},
      {"empty binary", Json::binary({}), QByteArray()},
      {"Base64 text", Json("AAH/"), QByteArray("\x00\x01\xff", 3)},
      {"URL-safe Base64 without padding", Json("AAH_YQ"), QByteArray("\x00\x01\xff" "a", 4)},
      {"empty text", Json(""), QByteArray()},
      {"text that is not Base64", Json("not base64!"), std::nullopt},
      {"Base64 with a line break", Json("YWJj\n"), std::nullopt},
      {"integers by their low 8 bits", Json::parse("[0,1,255,256,-1,-128]"),
       QByteArray("\x00\x01\xff\x00\xff\x80", 6)},
      {"unsigned numbers beyond 63 bits", Json::parse("[18446744073709551615,4294967553]"),
       QByteArray("\xff\x01", 2)},
      {"empty list", Json::array(), QByteArray()},
      {"list with a text", Json::parse(R"([1,"2"])"), std::nullopt},
      {"list with a real", Json::parse("[1,2.5]"), std::nullopt},
      {"list with a null", Json::parse("[1,null]"), std::nullopt},
      {"number", Json(5), std::nullopt},
      {"map", Json::object(), std::nullopt},
      {"null", Json(), std::nullopt},
      {"boolean", Json(true), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(payloadToBytes(c.payload), c.bytes);
  }
}
