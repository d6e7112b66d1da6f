#include <gtest/gtest.h>

#include <QNetworkAccessManager>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTemporaryDir>

#include "codecs/codec_errors.h"
#include "core/api/api_client.h"
#include "core/storage/app_storage.h"
#include "features/auth/auth_controller.h"
#include "qcoro_wait.h"
#include "stub_http_server.h"

namespace qv {
namespace {

const QString connectionError = QStringLiteral("خطا در ارتباط با سرور. اتصال را بررسی کنید.");
const QString unknownError = QStringLiteral("خطای نامشخص");

class SignInTest : public ::testing::Test {
 protected:
  void SetUp() override {
    _storage = AppStorage::open(_exe.path(), _tmp.path());
    useBaseUrl(_server.baseUrl());
  }
  void useBaseUrl(const QString& base, std::chrono::milliseconds timeout = ApiClient::defaultTimeout) {
    _auth.reset();
    _api = std::make_unique<ApiClient>(base, &_http, timeout);
    _auth = std::make_unique<AuthController>(_api.get(), _storage.get());
  }

  QTemporaryDir _exe;
  QTemporaryDir _tmp;
  std::unique_ptr<AppStorage> _storage;
  QNetworkAccessManager _http;
  test::StubHttpServer _server;
  std::unique_ptr<ApiClient> _api;
  std::unique_ptr<AuthController> _auth;
};

TEST_F(SignInTest, SendsTheDocumentedRequestAndSignsIn) {
  _server.answer(200, test::operatorRecord());
  QSignalSpy changed(_auth.get(), &AuthController::changed);
  EXPECT_TRUE(test::await(_auth->login("  sara \t", " p a ss ")));

  ASSERT_EQ(_server.requests().size(), 1);
  const auto& request = _server.requests().front();
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.path, "/api/auth/operator/login");
  EXPECT_EQ(request.headers.value("content-type"), "application/json; charset=utf-8");
  EXPECT_FALSE(request.headers.contains("authorization"));
  EXPECT_EQ(request.body, R"({"username":"sara","password":" p a ss "})");

  ASSERT_TRUE(_auth->session().has_value());
  const OperatorSession& s = *_auth->session();
  EXPECT_EQ(s.operatorId, 7);
  EXPECT_EQ(s.username, "sara");
  EXPECT_EQ(s.fullName, QString("سارا احمدی"));
  EXPECT_EQ(s.role, 1);
  EXPECT_EQ(s.canTransferFiles, true);
  EXPECT_EQ(s.canRecord, false);
  EXPECT_EQ(s.refreshToken, "ref-456");
  EXPECT_EQ(s.accessTokenExpiresAt, QDateTime(QDate(2026, 12, 15), QTime(10, 30, 0, 123), Qt::UTC));
  EXPECT_EQ(_auth->token(), "tok-123");
  EXPECT_FALSE(_auth->busy());
  EXPECT_FALSE(_auth->error().has_value());
  EXPECT_EQ(changed.count(), 2);  // busy, then signed in
  EXPECT_EQ(_storage->getString("lastUsername"), QString("sara"));
  EXPECT_EQ(_auth->lastUsername(), "sara");

  _auth->logout();
  EXPECT_FALSE(_auth->session().has_value());
  EXPECT_EQ(_auth->token(), "");
  EXPECT_EQ(_auth->lastUsername(), "sara");
  EXPECT_EQ(changed.count(), 3);
}

TEST_F(SignInTest, AnswersOtherThanAUsableOperatorRecordLeaveTheOperatorSignedOut) {
  struct Case {
    const char* name;
    int status;
    QByteArray body;
    QString error;
  } cases[] = {
      {"401 with error", 401, R"({"error":"نام کاربری یا رمز عبور اشتباه است"})",
       "نام کاربری یا رمز عبور اشتباه است"},
      {"401 empty body", 401, "", unknownError},
      {"400 problem details", 400, R"({"type":"x","title":"One or more validation errors occurred.","status":400})",
       "One or more validation errors occurred."},
      {"error null falls to title", 403, R"({"error":null,"title":"ممنوع"})", "ممنوع"},
      {"numeric error", 500, R"({"error":42})", "42"},
      {"not an object", 500, R"(["error"])", unknownError},
      {"not UTF-8", 500, "{\"error\":\"\xff\"}", unknownError},
      {"201 with a record", 201, test::operatorRecord(), unknownError},
      {"204 no content", 204, "", unknownError},
      {"302 redirect", 302, "", unknownError},
      {"200 without accessToken", 200,
       R"({"operatorId":1,"username":"a","role":1,"refreshToken":"r","accessTokenExpiresAt":"2026-01-01T00:00:00Z"})",
       connectionError},
      {"200 operatorId as text", 200,
       R"({"operatorId":"1","username":"a","role":1,"accessToken":"t","refreshToken":"r","accessTokenExpiresAt":"2026-01-01T00:00:00Z"})",
       connectionError},
      {"200 bad expiry", 200,
       R"({"operatorId":1,"username":"a","role":1,"accessToken":"t","refreshToken":"r","accessTokenExpiresAt":"tomorrow"})",
       connectionError},
      {"200 canRecord as text", 200,
       R"({"operatorId":1,"username":"a","role":1,"canRecord":"yes","accessToken":"t","refreshToken":"r","accessTokenExpiresAt":"2026-01-01T00:00:00Z"})",
       connectionError},
      {"200 not JSON", 200, "<html>", connectionError},
      {"200 array", 200, "[]", connectionError},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    _server.answer(c.status, c.body);
    EXPECT_FALSE(test::await(_auth->login("sara", "pw")));
    EXPECT_FALSE(_auth->session().has_value());
    EXPECT_FALSE(_auth->busy());
    EXPECT_EQ(_auth->error(), c.error);
    EXPECT_EQ(_auth->token(), "");
    EXPECT_FALSE(_storage->contains("lastUsername"));
  }
}

TEST_F(SignInTest, OptionalMembersMayBeMissingOrNull) {
  for (const QByteArray& body :
       {QByteArray(R"({"operatorId":1,"username":"ali","role":0,"accessToken":"t","refreshToken":"r","accessTokenExpiresAt":"2026-01-01T00:00:00+03:30"})"),
        QByteArray(R"({"operatorId":1,"username":"ali","fullName":null,"role":0,"canTransferFiles":null,"canRecord":null,"accessToken":"t","refreshToken":"r","accessTokenExpiresAt":"2026-01-01T00:00:00"})")}) {
    _server.answer(200, body);
    ASSERT_TRUE(test::await(_auth->login("ali", "pw")));
    EXPECT_EQ(_auth->session()->fullName, std::nullopt);
    EXPECT_EQ(_auth->session()->canRecord, std::nullopt);
    _auth->logout();
  }
}

TEST_F(SignInTest, ApiClientRaisesApiExceptionOnlyForAnswersOtherThan200) {
  _server.answer(401, R"({"error":"wrong"})");
  try {
    test::await(_api->login("a", "b"));
    FAIL() << "no exception";
  } catch (const ApiException& e) {
    EXPECT_EQ(e.statusCode(), 401);
    EXPECT_EQ(e.message(), "wrong");
    EXPECT_EQ(e.toString(), "ApiException(401): wrong");
    EXPECT_STREQ(e.what(), "ApiException(401): wrong");
  }
  _server.answer(200, "{\"operatorId\":1}");
  EXPECT_THROW(test::await(_api->login("a", "b")), TypeError);
}

TEST_F(SignInTest, AnswerLargerThanTheReplyLimitIsRefused) {
  // Valid JSON whose one string runs past 4 MiB: refused while it arrives, not read whole.
  _server.answer(200, "{\"x\":\"" + QByteArray(5 * 1024 * 1024, 'a') + "\"}");
  try {
    test::await(_api->login("a", "b"));
    FAIL() << "no exception";
  } catch (const FormatError& e) {
    EXPECT_STREQ(e.what(), "sign-in answer: larger than 4 MiB");
  }
}

TEST_F(SignInTest, TheBaseUrlIsUsedExactlyAsConfigured) {
  // No slash is added or removed: the request goes to the base followed by the path.
  EXPECT_EQ(ApiClient("https://support.example/", &_http).loginUrl(),
            "https://support.example//api/auth/operator/login");
  EXPECT_EQ(ApiClient("http://h:5227", &_http).loginUrl(), "http://h:5227/api/auth/operator/login");
  useBaseUrl(_server.baseUrl() + "/");
  _server.answer(200, test::operatorRecord());
  EXPECT_TRUE(test::await(_auth->login("sara", "pw")));
  ASSERT_EQ(_server.requests().size(), 1);
  // Qt's HTTP stack collapses the doubled slash on the wire; the server sees the login path.
  EXPECT_EQ(_server.requests().front().path, "/api/auth/operator/login");
}

TEST_F(SignInTest, NoServerAndNoAnswerGiveTheConnectionErrorText) {
  quint16 closedPort = 0;
  {
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    closedPort = probe.serverPort();
  }
  const QString unreachable[] = {QStringLiteral("http://127.0.0.1:%1").arg(closedPort), "",
                                 "not a url"};
  for (const QString& base : unreachable) {
    SCOPED_TRACE(base.toStdString());
    useBaseUrl(base);
    EXPECT_FALSE(test::await(_auth->login("sara", "pw")));
    EXPECT_EQ(_auth->error(), connectionError);
  }

  // A server that never answers: the bounded wait ends with the same text.
  useBaseUrl(_server.baseUrl(), std::chrono::milliseconds(300));
  _server.hold();
  EXPECT_FALSE(test::await(_auth->login("sara", "pw")));
  EXPECT_EQ(_auth->error(), connectionError);
  EXPECT_FALSE(_auth->busy());
}

TEST(ApiClientErrorOf, TextFormsOfTheErrorMember) {
  EXPECT_EQ(ApiClient::_errorOf(R"({"error":"x","title":"y"})"), "x");
  EXPECT_EQ(ApiClient::_errorOf(R"({"title":"y"})"), "y");
  EXPECT_EQ(ApiClient::_errorOf(R"({"title":null})"), unknownError);
  EXPECT_EQ(ApiClient::_errorOf(R"({"error":1.5})"), "1.5");
  EXPECT_EQ(ApiClient::_errorOf(R"({"error":true})"), "true");
  EXPECT_EQ(ApiClient::_errorOf(R"({"error":{"a":1}})"), R"({"a":1})");
  EXPECT_EQ(ApiClient::_errorOf(" "), unknownError);
  EXPECT_EQ(ApiClient::_errorOf("\"error\""), unknownError);
}

}  // namespace
}  // namespace qv
