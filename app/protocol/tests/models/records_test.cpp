/*
 * Checks the records that are read from and written to JSON, along with the lenient text reader
 * and the list of quality names. Reading accepts keys in whatever order and fills in absent
 * optional fields, while a wrong type or a missing required field throws TypeError. Writing uses
 * one fixed key order and spells out missing values as null, so the tests compare the dumped text
 * and not just the values. Reading a written record back must give an equal one.
 */
#include <gtest/gtest.h>

#include <functional>

#include "codecs/codec_errors.h"
#include "models/chat_message.h"
#include "models/host_info.h"
#include "models/ice_config.h"
#include "models/json_read.h"
#include "models/quality.h"

using namespace qv;

namespace {
Json parse(const char* text) { return Json::parse(text); }
}  // namespace

TEST(HostInfo, ReadsDefaultsAndWritesKeysInOrder) {
  // The input has its keys out of order, a null, an unknown key and several fields missing; none
  // of this may stop the reading.
  const HostInfo h = HostInfo::fromJson(parse(R"({"customerCode":"C-1","deviceId":"d1","companyName":null,"extra":1})"));
  EXPECT_EQ(h.deviceId, "d1");
  EXPECT_EQ(h.customerCode, "C-1");
  EXPECT_FALSE(h.companyName);
  EXPECT_FALSE(h.isWaitingForAccess);
  // Comparing the text fixes the key order as well, and shows that absent fields are written and
  // not dropped.
  EXPECT_EQ(h.toJson().dump(),
            R"({"deviceId":"d1","customerCode":"C-1","companyName":null,"windowsVersion":null,"isWaitingForAccess":false,"activeSessionCode":null})");

  const HostInfo full = HostInfo::fromJson(parse(
      R"({"deviceId":"d","customerCode":"c","companyName":"شرکت","windowsVersion":"Windows 11","isWaitingForAccess":true,"activeSessionCode":"S"})"));
  EXPECT_EQ(HostInfo::fromJson(full.toJson()), full);
  EXPECT_EQ(*full.companyName, QStringLiteral("شرکت"));
}

TEST(Records, RejectTableOfWrongTypes) {
  struct Case {
    const char* name;
    // Each read is wrapped in a function so that it throws inside EXPECT_THROW and not while the
    // table is being built.
    std::function<void()> read;
  };
  // Required fields fail both when missing and when null. An operator id must also fit a signed
  // 64-bit number: 18446744073709551615 is 2^64 - 1, a valid unsigned number but more than twice
  // too large.
  const Case cases[] = {
      {"host without deviceId", [] { HostInfo::fromJson(parse(R"({"customerCode":"c"})")); }},
      {"host with null customerCode", [] { HostInfo::fromJson(parse(R"({"deviceId":"d","customerCode":null})")); }},
      {"host waiting flag as text", [] { HostInfo::fromJson(parse(R"({"deviceId":"d","customerCode":"c","isWaitingForAccess":"yes"})")); }},
      {"host not a map", [] { HostInfo::fromJson(parse(R"(["d"])")); }},
      {"chat session code a number", [] { ChatMessage::fromJson(parse(R"({"sessionCode":5})")); }},
      {"chat operator id text", [] { ChatMessage::fromJson(parse(R"({"operatorId":"7"})")); }},
      {"chat operator id beyond 64 bits", [] { ChatMessage::fromJson(parse(R"({"operatorId":1e300})")); }},
      {"chat operator id unsigned beyond 63 bits", [] { ChatMessage::fromJson(parse(R"({"operatorId":18446744073709551615})")); }},
      {"ice stun not a list", [] { IceConfig::fromJson(parse(R"({"stunServers":"stun:x:1"})")); }},
      {"ice stun with a number", [] { IceConfig::fromJson(parse(R"({"stunServers":["stun:x:1",5]})")); }},
      {"ice turn element not a map", [] { IceConfig::fromJson(parse(R"({"turnServers":["turn:x"]})")); }},
      {"turn without url", [] { TurnServer::fromJson(parse(R"({"username":"u"})")); }},
      {"endpoint port as text", [] { NetEndpoint::fromJson(parse(R"({"host":"1.2.3.4","port":"80"})")); }},
      {"endpoint without host", [] { NetEndpoint::fromJson(parse(R"({"port":80})")); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THROW(c.read(), TypeError);
  }
}

TEST(ChatMessage, ReadsTextAndSenderLabelTable) {
  struct Case {
    const char* json;
    QString text;
    QString label;
  };
  // The field "text" is used just when "message" gives nothing, as in the fourth case. The
  // username becomes the label only beside an operator id: "ali" alone still gets the customer
  // label, and an operator with an empty or missing name gets the general operator label.
  const Case cases[] = {
      {R"({"operatorId":7,"username":"","message":"hi"})", "hi", "اپراتور"},
      {R"({"username":"ali","message":"hi"})", "hi", "مشتری"},
      {R"({"operatorId":7,"username":"ali","message":"hi"})", "hi", "ali"},
      {R"({"operatorId":7.0,"message":null,"text":"از متن"})", "از متن", "اپراتور"},
      {R"({"operatorId":null,"at":{"any":"thing"}})", "", "مشتری"},
      {R"({"message":"first","text":"second"})", "first", "مشتری"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    const ChatMessage m = ChatMessage::fromJson(parse(c.json));
    EXPECT_EQ(m.text, c.text);
    EXPECT_EQ(m.senderLabel(), c.label);
  }
  // Real ids are cut towards zero; rounding down would turn -7.9 into -8.
  EXPECT_EQ(ChatMessage::fromJson(parse(R"({"operatorId":7.9})")).operatorId, 7);
  EXPECT_EQ(ChatMessage::fromJson(parse(R"({"operatorId":-7.9})")).operatorId, -7);
}

TEST(IceConfig, ReadsAndWritesInOrder) {
  // Missing lists are read as empty and written as empty lists, not as null.
  const IceConfig empty = IceConfig::fromJson(Json::object());
  EXPECT_TRUE(empty.stunServers.isEmpty());
  EXPECT_TRUE(empty.turnServers.isEmpty());
  EXPECT_EQ(empty.toJson().dump(), R"({"stunServers":[],"turnServers":[]})");

  // Both the outer keys and those of the first TURN server arrive in another order than they are
  // written in, while the order of the servers inside the lists is kept.
  const IceConfig c = IceConfig::fromJson(parse(
      R"({"turnServers":[{"credential":"c","url":"turn:t:3478"},{"url":"turn:u"}],"stunServers":["stun:s:3478","s2:19302"]})"));
  ASSERT_EQ(c.turnServers.size(), 2);
  EXPECT_FALSE(c.turnServers[1].username);
  EXPECT_FALSE(c.turnServers[1].credential);
  EXPECT_EQ(c.toJson().dump(),
            R"({"stunServers":["stun:s:3478","s2:19302"],"turnServers":[{"url":"turn:t:3478","username":null,"credential":"c"},{"url":"turn:u","username":null,"credential":null}]})");
  EXPECT_EQ(IceConfig::fromJson(c.toJson()), c);
}

TEST(NetEndpoint, ReadsRealPortAsIntegerAndFormats) {
  const NetEndpoint e = NetEndpoint::fromJson(parse(R"({"port":80.0,"host":"192.168.1.1"})"));
  EXPECT_EQ(e.port, 80);
  // The port came in as 80.0 and goes out as the integer 80.
  EXPECT_EQ(e.toJson().dump(), R"({"host":"192.168.1.1","port":80})");
  EXPECT_EQ(e.toString(), "192.168.1.1:80");
  // No range checks at reading time.
  EXPECT_EQ(NetEndpoint::fromJson(parse(R"({"host":"x","port":70000})")).port, 70000);
}

// The lenient reader gives nothing for every shape it cannot read, where the strict one throws.
TEST(JsonRead, TextIfStringTable) {
  struct Case {
    const char* map;
    std::optional<QString> text;
  };
  // An empty text counts as found and differs from nullopt. Keys are compared exactly, so "Code"
  // does not match, and a nested map or a list holding the key's name is not searched.
  const Case cases[] = {
      {R"({"code":"1234-5678"})", QStringLiteral("1234-5678")},
      {R"({"code":""})", QString()},
      {R"({"code":"کد"})", QStringLiteral("کد")},
      {R"({})", std::nullopt},
      {R"({"code":null})", std::nullopt},
      {R"({"code":5})", std::nullopt},
      {R"({"code":["x"]})", std::nullopt},
      {R"({"code":{"code":"x"}})", std::nullopt},
      {R"({"Code":"x"})", std::nullopt},
      {R"(["code","x"])", std::nullopt},
      {R"("code")", std::nullopt},
      {"null", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.map);
    EXPECT_EQ(json_read::textIfString(parse(c.map), "code"), c.text);
  }
  // Without a key the value itself is read, and a number is not converted to text.
  EXPECT_EQ(json_read::textIfString(Json("x")), QStringLiteral("x"));
  EXPECT_FALSE(json_read::textIfString(Json(1)));
}

TEST(Quality, KnowsExactlyTheWireNames) {
  EXPECT_EQ(defaultQuality(), QStringLiteral("Auto"));
  for (const std::string_view quality : kQualities) {
    // The size is passed along because a string_view need not end in a zero byte.
    EXPECT_TRUE(isQuality(QString::fromLatin1(quality.data(), static_cast<qsizetype>(quality.size()))))
        << quality;
  }
  // Near misses show that the whole name is compared: other case, a trailing or inner space, and
  // "Aut", a mere beginning of "Auto".
  for (const char* other : {"", "auto", "Ultra", "VeryLow ", "Very Low", "Aut"}) {
    EXPECT_FALSE(isQuality(QString::fromLatin1(other))) << other;
  }
}
