/*
 * Signs in to a real DevServer over HTTP and checks the status codes and JSON that come back. The
 * fixture starts a fresh server with two accounts for each test, so tokens and connections do not
 * carry over between tests. Most tests send whole requests through the HTTP helpers; those about
 * framing write raw bytes to the port, because an ordinary client would not send such input. Some
 * results are also checked against the server object itself, which shows that an issued token
 * really leads back to its operator.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <QDateTime>

#include "dev_server.h"
#include "test_http.h"

using namespace qv::devserver;
using namespace qv::devserver::test;
using Json = nlohmann::ordered_json;

namespace {

class RestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    DevServerOptions options;
    // The two accounts differ on purpose: one has a password with a space, a non-ASCII name and a
    // fixed id, the other has no name and an id of 0.
    options.accounts = {Account{QStringLiteral("sara"), QStringLiteral("s3cret pw"),
                                QStringLiteral("سارا احمدی"), 7},
                        Account{QStringLiteral("ali"), QStringLiteral("pw2"), QString(), 0}};
    _server = std::make_unique<DevServer>(options);
    ASSERT_TRUE(_server->listen());
    _loginUrl = _server->baseUrl() + QStringLiteral("/api/auth/operator/login");
  }

  std::unique_ptr<DevServer> _server;
  QString _loginUrl;
};

TEST_F(RestTest, SignInAnswersACompleteOperatorRecord) {
  const HttpResult result = httpPost(_loginUrl, R"({"username":"sara","password":"s3cret pw"})");
  ASSERT_EQ(result.status, 200) << result.body.toStdString();
  const Json record = Json::parse(result.body.toStdString());
  std::vector<std::string> keys;
  for (const auto& [key, value] : record.items()) keys.push_back(key);
  // Json is ordered_json here, so the keys keep the order in which the server wrote them and this
  // comparison checks the order too. Plain nlohmann::json would sort them by name.
  EXPECT_EQ(keys, (std::vector<std::string>{"operatorId", "username", "fullName", "role",
                                            "canTransferFiles", "canRecord", "accessToken",
                                            "refreshToken", "accessTokenExpiresAt"}));
  EXPECT_EQ(record["operatorId"], 7);
  EXPECT_EQ(record["username"], "sara");
  EXPECT_EQ(record["fullName"], "سارا احمدی");
  EXPECT_TRUE(record["role"].is_number_integer());
  EXPECT_GE(record["accessToken"].get<std::string>().size(), 40u);
  const auto expires = QDateTime::fromString(QString::fromStdString(record["accessTokenExpiresAt"]),
                                             Qt::ISODateWithMs);
  // An unparsable date gives an invalid QDateTime, so validity is checked apart from the
  // comparison with the present time.
  EXPECT_TRUE(expires.isValid());
  EXPECT_GT(expires, QDateTime::currentDateTimeUtc());
  const auto signIn = _server->signInFor(QString::fromStdString(record["accessToken"]));
  // Fatal, because the next line dereferences the optional.
  ASSERT_TRUE(signIn.has_value());
  EXPECT_EQ(signIn->operatorId, 7);
}

TEST_F(RestTest, AccountWithoutFullNameGetsNullAndAnId) {
  const HttpResult result = httpPost(_loginUrl, R"({"username":"ali","password":"pw2"})");
  ASSERT_EQ(result.status, 200);
  const Json record = Json::parse(result.body.toStdString());
  EXPECT_TRUE(record["fullName"].is_null());
  EXPECT_GT(record["operatorId"].get<int64_t>(), 0);
  // The account was configured with id 0, so the server has to pick a positive one, and it must
  // not clash with the 7 already given to the other account.
  EXPECT_NE(record["operatorId"], 7);
}

TEST_F(RestTest, EverySignInGetsAFreshToken) {
  const QByteArray body = R"({"username":"sara","password":"s3cret pw"})";
  const Json first = Json::parse(httpPost(_loginUrl, body).body.toStdString());
  const Json second = Json::parse(httpPost(_loginUrl, body).body.toStdString());
  EXPECT_NE(first["accessToken"], second["accessToken"]);
  EXPECT_NE(first["refreshToken"], second["refreshToken"]);
  EXPECT_NE(first["accessToken"], first["refreshToken"]);
  // The first access token still works after the second sign-in, so signing in again does not end
  // earlier ones. A refresh token or an empty string must not pass as an access token.
  EXPECT_TRUE(_server->signInFor(QString::fromStdString(first["accessToken"])).has_value());
  EXPECT_FALSE(_server->signInFor(QString::fromStdString(first["refreshToken"])).has_value());
  EXPECT_FALSE(_server->signInFor(QString()).has_value());
}

TEST_F(RestTest, WrongCredentialsAnswer401WithAnError) {
  // The cases are a wrong password, an unknown user, the right password with a trailing space (so
  // input is not trimmed), and a password that belongs to another account.
  for (const QByteArray& body : {QByteArray(R"({"username":"sara","password":"wrong"})"),
                                 QByteArray(R"({"username":"nobody","password":"s3cret pw"})"),
                                 QByteArray(R"({"username":"sara","password":"s3cret pw "})"),
                                 QByteArray(R"({"username":"ali","password":"s3cret pw"})")}) {
    const HttpResult result = httpPost(_loginUrl, body);
    EXPECT_EQ(result.status, 401) << body.toStdString();
    const Json error = Json::parse(result.body.toStdString());
    ASSERT_TRUE(error.contains("error"));
    EXPECT_TRUE(error["error"].is_string());
    EXPECT_FALSE(error["error"].get<std::string>().empty());
  }
}

TEST_F(RestTest, MalformedBodiesAnswer400ProblemDetails) {
  // Covers text that is not JSON, JSON that is not an object, a missing field, a number and a null
  // where strings belong, a byte that is not valid UTF-8, and an empty body.
  for (const QByteArray& body :
       {QByteArray("not json"), QByteArray("[]"), QByteArray(R"({"username":"sara"})"),
        QByteArray(R"({"username":5,"password":"x"})"),
        QByteArray(R"({"username":"sara","password":null})"),
        QByteArray("{\"username\":\"\xff\",\"password\":\"x\"}"), QByteArray()}) {
    const HttpResult result = httpPost(_loginUrl, body);
    EXPECT_EQ(result.status, 400) << body.toStdString();
    // With exceptions turned off, a body that is not JSON gives a discarded value, so the check
    // below fails with the request printed instead of the parse throwing out of the test.
    const Json problem = Json::parse(result.body.toStdString(), nullptr, false);
    ASSERT_TRUE(problem.is_object()) << body.toStdString();
    EXPECT_TRUE(problem["title"].is_string());
    EXPECT_EQ(problem["status"], 400);
  }
}

// An unknown path answers 404, and a path that merely begins with the login route counts as
// unknown. A known path with another method answers 405.
TEST_F(RestTest, UnknownPathsAndWrongMethods) {
  EXPECT_EQ(httpRequest("GET", _server->baseUrl() + QStringLiteral("/nothing/here")).status, 404);
  EXPECT_EQ(
      httpRequest("POST", _server->baseUrl() + QStringLiteral("/api/auth/operator/login/x"), "{}")
          .status,
      404);
  EXPECT_EQ(httpRequest("GET", _loginUrl).status, 405);
  EXPECT_EQ(httpRequest("PUT", _loginUrl, "{}").status, 405);
}

TEST_F(RestTest, GarbageAndOversizedRequestsGetAnAnswerAndTheServerGoesOn) {
  struct Case {
    QByteArray bytes;
    QByteArray statusLine;
  };
  // Two cases must be answered early. The 20,000-byte path has no blank line after it, so the 431
  // cannot wait for the headers to end; the 413 rests on Content-Length alone, as no body follows.
  const Case cases[] = {
      {"\x01\x02garbage\r\n\r\n", "HTTP/1.1 400"},
      {"GET / HTTP/9.9\r\nHost: x\r\n\r\n", "HTTP/1.1 400"},
      {"GET / HTTP/1.1\r\n\r\n", "HTTP/1.1 400"},  // no Host
      {"GET /" + QByteArray(20'000, 'a') + " HTTP/1.1\r\n", "HTTP/1.1 431"},
      {"POST /api/auth/operator/login HTTP/1.1\r\nHost: x\r\nContent-Length: 99999999\r\n\r\n",
       "HTTP/1.1 413"},
      {"POST /api/auth/operator/login HTTP/1.1\r\nHost: x\r\nContent-Length: -4\r\n\r\n",
       "HTTP/1.1 400"},
      {"POST /api/auth/operator/login HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n",
       "HTTP/1.1 501"},
  };
  for (const auto& c : cases) {
    const QByteArray answer = rawExchange(_server->port(), c.bytes);
    EXPECT_TRUE(answer.startsWith(c.statusLine))
        << c.bytes.left(60).toStdString() << " -> " << answer.left(60).toStdString();
  }
  // A normal sign-in after the bad requests shows that the server still accepts and serves
  // connections.
  EXPECT_EQ(httpPost(_loginUrl, R"({"username":"ali","password":"pw2"})").status, 200);
}

TEST_F(RestTest, KeepAliveServesPipelinedRequestsInOrder) {
  const QByteArray body = R"({"username":"ali","password":"pw2"})";
  const QByteArray request =
      "POST /api/auth/operator/login HTTP/1.1\r\nHost: x\r\nContent-Length: " +
      QByteArray::number(body.size()) + "\r\n\r\n" + body;
  // Connection: close asks the server to end the connection after this answer, so the exchange has
  // a definite end.
  const QByteArray last = "GET /missing HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  // All three requests go out in one write, before any answer. Content-Length is what lets the
  // server find where one body ends and the next request begins.
  const QByteArray answer = rawExchange(_server->port(), request + request + last);
  EXPECT_EQ(answer.count("HTTP/1.1 200 OK"), 2);
  EXPECT_EQ(answer.count("HTTP/1.1 404"), 1);
  // With two 200s and one 404 counted above, a 404 after the last 200 fixes the whole order.
  EXPECT_GT(answer.lastIndexOf("HTTP/1.1 404"), answer.lastIndexOf("HTTP/1.1 200"));
}

}  // namespace
