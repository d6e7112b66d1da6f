#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QString>

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>

#include <qcoro/qcorotask.h>

class QNetworkAccessManager;

namespace qv {

// The signed-in operator, as the sign-in answer describes it. Immutable; every member is
// checked as the record is built.
struct OperatorSession {
  int64_t operatorId = 0;
  QString username;
  std::optional<QString> fullName;
  int64_t role = 0;
  std::optional<bool> canTransferFiles;
  std::optional<bool> canRecord;
  QString accessToken;
  QString refreshToken;
  QDateTime accessTokenExpiresAt;

  // Throws TypeError for a missing or mistyped member, FormatError for a date-time that does
  // not parse.
  static OperatorSession fromJson(const nlohmann::ordered_json& map);
};

// A REST call that reached the server and did not succeed.
class ApiException : public std::runtime_error {
 public:
  ApiException(int statusCode, QString message);

  int statusCode() const { return _statusCode; }
  const QString& message() const { return _message; }
  // "ApiException(<status>): <message>"
  QString toString() const;

 private:
  int _statusCode;
  QString _message;
};

// A failure below HTTP: no connection, name resolution, reset, time limit.
class NetworkError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The console's REST client; its one call is the operator sign-in.
class ApiClient {
 public:
  static constexpr std::chrono::milliseconds defaultTimeout{30000};
  static constexpr const char* loginPath = "/api/auth/operator/login";

  // `http` outlives the client (both live until the process ends).
  ApiClient(QString baseUrl, QNetworkAccessManager* http,
            std::chrono::milliseconds timeout = defaultTimeout);

  const QString& baseUrl() const { return _baseUrl; }
  // The operator changed the server's address: the next sign-in goes there.
  void setBaseUrl(QString baseUrl) { _baseUrl = std::move(baseUrl); }
  // The base followed directly by the login path: no slash added or removed.
  QString loginUrl() const { return _baseUrl + QLatin1String(loginPath); }

  // 200 → the operator record; any other status → ApiException; anything below HTTP, and a
  // 200 body that is not a valid record, → the underlying error.
  QCoro::Task<OperatorSession> login(QString username, QString password);

  // The user-facing text of a failed answer: "error", else "title", else "خطای نامشخص".
  static QString _errorOf(const QByteArray& body);  // NOLINT(readability-identifier-naming): the protocol's name

 private:
  QString _baseUrl;
  QNetworkAccessManager* _http;
  std::chrono::milliseconds _timeout;
};

}  // namespace qv
