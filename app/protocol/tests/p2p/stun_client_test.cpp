/*
 * Checks on hand-made bytes, without a socket, how StunClient builds a Binding request, recognises
 * a STUN datagram and reads an address from a Binding response. The response cases join a header
 * with attributes in a chosen order. Unusable responses are expected to give nullopt, while a
 * transaction id that is too short throws.
 */
#include <gtest/gtest.h>

#include "codecs/codec_errors.h"
#include "fixtures.h"
#include "p2p/stun_client.h"

using namespace qv;
using namespace qv::fixtures;

namespace {
// The length field stays 0 even when a case appends attributes, so the expected addresses hold
// only while the parser walks the bytes it received and does not rely on that field.
QByteArray header(int type) {
  QByteArray out = bytes({type >> 8, type & 0xFF, 0, 0, 0x21, 0x12, 0xA4, 0x42});
  out.append(QByteArray(12, '\x09'));
  return out;
}
}  // namespace

TEST(StunClient, BuildsBindingRequest) {
  const QByteArray id = bytes({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12});
  EXPECT_EQ(StunClient::_buildBindingRequest(id),
            bytes({0, 1, 0, 0, 0x21, 0x12, 0xA4, 0x42, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}));
  // A longer id is cut to its first 12 bytes, which keeps the request at 8 + 12 = 20.
  EXPECT_EQ(StunClient::_buildBindingRequest(id + "more").size(), 20);
  EXPECT_THROW(StunClient::_buildBindingRequest(id.left(11)), RangeError);
}

TEST(StunClient, RecognisesStunByLengthAndCookie) {
  QByteArray any = QByteArray(20, '\x7F');
  any.replace(4, 4, bytes({0x21, 0x12, 0xA4, 0x42}));
  EXPECT_TRUE(StunClient::looksLikeStun(any));
  EXPECT_FALSE(StunClient::looksLikeStun(any.left(19)));
  // Spoils only the last cookie byte; the size is still 20, so the cookie alone decides.
  any[7] = 0;
  EXPECT_FALSE(StunClient::looksLikeStun(any));
}

TEST(StunClient, ParsesTableOfResponses) {
  // Port and address are XORed with the cookie: 0x2142 ^ 0x2112 = 80, and E1 BA A5 43 ^ 21 12 A4
  // 42 = 192.168.1.1.
  const QByteArray xorAttr = bytes({0x00, 0x20, 0x00, 0x08, 0x00, 0x01, 0x21, 0x42, 0xE1, 0xBA, 0xA5, 0x43});
  const QByteArray mapped = bytes({0x00, 0x01, 0x00, 0x08, 0x00, 0x01, 0x1F, 0x90, 10, 0, 0, 7});
  const QByteArray ipv6 = bytes({0x00, 0x20, 0x00, 0x14, 0x00, 0x02, 0, 0}) + QByteArray(16, '\x01');
  // The length says 5, but the value fills 8 bytes: a parser that skipped only 5 would read the
  // next attribute's type from the padding.
  const QByteArray software = bytes({0x80, 0x22, 0x00, 0x05, 'h', 'e', 'l', 'l', 'o', 0, 0, 0});
  // Length 4 leaves room for family and port but not for the address.
  const QByteArray shortAddress = bytes({0x00, 0x01, 0x00, 0x04, 0x00, 0x01, 0x00, 0x50});

  struct Case {
    const char* name;
    QByteArray bytes;
    std::optional<NetEndpoint> expected;
  };
  const Case cases[] = {
      {"xor-mapped", header(0x0101) + xorAttr, NetEndpoint("192.168.1.1", 80)},
      {"mapped only", header(0x0101) + mapped, NetEndpoint("10.0.0.7", 8080)},
      {"mapped before xor wins", header(0x0101) + mapped + xorAttr, NetEndpoint("10.0.0.7", 8080)},
      {"ipv6 passed over", header(0x0101) + ipv6 + xorAttr, NetEndpoint("192.168.1.1", 80)},
      {"software padding skipped", header(0x0101) + software + xorAttr, NetEndpoint("192.168.1.1", 80)},
      {"error response", header(0x0111) + xorAttr, std::nullopt},
      {"wrong cookie", [&] { QByteArray b = header(0x0101) + xorAttr; b[4] = 0; return b; }(), std::nullopt},
      {"19 bytes", header(0x0101).left(19), std::nullopt},
      {"no attributes", header(0x0101), std::nullopt},
      {"attribute past the end", header(0x0101) + xorAttr.left(10), std::nullopt},
      {"address value too short", header(0x0101) + shortAddress, std::nullopt},
      {"short address then usable one", header(0x0101) + shortAddress + xorAttr, NetEndpoint("192.168.1.1", 80)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(StunClient::parseBindingResponse(c.bytes), c.expected);
  }
}
