#include "core/api/api_client.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>
#include <QUrl>

#include <memory>
#include <string>
#include <qcoro/qcoronetworkreply.h>

#include "codecs/codec_errors.h"

namespace qv {

namespace {

// The largest REST answer read: a sign-in answer is a few kilobytes of tokens and names.
constexpr qint64 kMaxReplyBytes = qint64{4} * 1024 * 1024;

using Json = nlohmann::ordered_json;

const QString unknownError = QStringLiteral("خطای نامشخص");

const Json* memberOrNull(const Json& map, const char* key) {
  const auto it = map.find(key);
  return it == map.end() ? nullptr : &*it;
}

[[noreturn]] void badMember(const char* key, const char* expected) {
  throw TypeError(std::string("operator record \"") + key + "\": expected " + expected);
}

int64_t requiredInteger(const Json& map, const char* key) {
  const Json* v = memberOrNull(map, key);
  if (v == nullptr || !v->is_number_integer()) {
    badMember(key, "an integer");
  }
  if (v->is_number_unsigned() && v->get<uint64_t>() > uint64_t(INT64_MAX)) {
    badMember(key, "an integer within 64 bits");
  }
  return v->get<int64_t>();
}

QString requiredText(const Json& map, const char* key) {
  const Json* v = memberOrNull(map, key);
  if (v == nullptr || !v->is_string()) {
    badMember(key, "text");
  }
  return QString::fromStdString(v->get_ref<const std::string&>());
}

std::optional<QString> optionalText(const Json& map, const char* key) {
  const Json* v = memberOrNull(map, key);
  if (v == nullptr || v->is_null()) {
    return std::nullopt;
  }
  if (!v->is_string()) {
    badMember(key, "text or null");
  }
  return QString::fromStdString(v->get_ref<const std::string&>());
}

std::optional<bool> optionalBool(const Json& map, const char* key) {
  const Json* v = memberOrNull(map, key);
  if (v == nullptr || v->is_null()) {
    return std::nullopt;
  }
  if (!v->is_boolean()) {
    badMember(key, "a boolean or null");
  }
  return v->get<bool>();
}

QString textOf(const Json& value) {
  if (value.is_string()) {
    return QString::fromStdString(value.get_ref<const std::string&>());
  }
  // Numbers as their decimal text; booleans, arrays and objects as compact JSON.
  return QString::fromStdString(value.dump(-1, ' ', false, Json::error_handler_t::replace));
}

struct DeleteLater {
  void operator()(QObject* o) const { o->deleteLater(); }
};

}  // namespace

OperatorSession OperatorSession::fromJson(const Json& map) {
  if (!map.is_object()) {
    throw TypeError("operator record: expected a map");
  }
  OperatorSession s;
  s.operatorId = requiredInteger(map, "operatorId");
  s.username = requiredText(map, "username");
  s.fullName = optionalText(map, "fullName");
  s.role = requiredInteger(map, "role");
  s.canTransferFiles = optionalBool(map, "canTransferFiles");
  s.canRecord = optionalBool(map, "canRecord");
  s.accessToken = requiredText(map, "accessToken");
  s.refreshToken = requiredText(map, "refreshToken");
  const QString expires = requiredText(map, "accessTokenExpiresAt");
  s.accessTokenExpiresAt = QDateTime::fromString(expires, Qt::ISODateWithMs);
  if (!s.accessTokenExpiresAt.isValid()) {
    throw FormatError("operator record \"accessTokenExpiresAt\": not an ISO 8601 date and time");
  }
  return s;
}

ApiException::ApiException(int statusCode, QString message)
    : std::runtime_error(QStringLiteral("ApiException(%1): %2")
                             .arg(statusCode)
                             .arg(message)
                             .toStdString()),
      _statusCode(statusCode),
      _message(std::move(message)) {}

QString ApiException::toString() const {
  return QStringLiteral("ApiException(%1): %2").arg(_statusCode).arg(_message);
}

ApiClient::ApiClient(QString baseUrl, QNetworkAccessManager* http,
                     std::chrono::milliseconds timeout)
    : _baseUrl(std::move(baseUrl)), _http(http), _timeout(timeout) {}

QCoro::Task<OperatorSession> ApiClient::login(QString username, QString password) {
  // The base is used exactly as configured: no slash added or removed.
  QNetworkRequest request{QUrl(loginUrl())};
  request.setHeader(QNetworkRequest::ContentTypeHeader,
                    QStringLiteral("application/json; charset=utf-8"));
  // A redirect is an answer other than 200, not something to follow with the password.
  request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                       QNetworkRequest::ManualRedirectPolicy);
  request.setTransferTimeout(static_cast<int>(_timeout.count()));

  Json body = Json::object();
  body["username"] = username.toStdString();
  body["password"] = password.toStdString();
  const std::string compact = body.dump();

  std::unique_ptr<QNetworkReply, DeleteLater> reply(
      _http->post(request, QByteArray(compact.data(), static_cast<qsizetype>(compact.size()))));
  // The transfer timeout above fires on silence; this bounds the whole exchange, so a server
  // that trickles bytes cannot keep the sign-in busy either.
  QTimer::singleShot(_timeout, reply.get(), [r = reply.get()] { r->abort(); });
  // The answer is read whole, so its size is bounded first: by the length it announces, and by
  // what has arrived when it announces none.
  bool tooLarge = false;
  QObject::connect(reply.get(), &QNetworkReply::downloadProgress, reply.get(),
                   [r = reply.get(), &tooLarge](qint64 received, qint64 total) {
                     if (!tooLarge && (received > kMaxReplyBytes || total > kMaxReplyBytes)) {
                       tooLarge = true;
                       r->abort();
                     }
                   });
  co_await reply.get();
  if (tooLarge) {
    throw FormatError("sign-in answer: larger than " + std::to_string(kMaxReplyBytes / 1024 / 1024) + " MiB");
  }

  const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
  if (!status.isValid()) {
    // Never reached the server: the reply's text names the failure, not the body we sent.
    throw NetworkError(reply->errorString().toStdString());
  }
  const QByteArray answer = reply->readAll();
  if (status.toInt() != 200) {
    throw ApiException(status.toInt(), _errorOf(answer));
  }
  // The parser's own message may quote the body, and the body holds the tokens.
  const Json parsed = Json::parse(answer.cbegin(), answer.cend(), nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded()) {
    throw FormatError("sign-in answer: not JSON text in UTF-8");
  }
  co_return OperatorSession::fromJson(parsed);
}

QString ApiClient::_errorOf(const QByteArray& body) {
  const Json parsed = Json::parse(body.cbegin(), body.cend(), nullptr, /*allow_exceptions=*/false);
  if (!parsed.is_object()) {
    return unknownError;
  }
  for (const char* key : {"error", "title"}) {
    const Json* v = memberOrNull(parsed, key);
    if (v != nullptr && !v->is_null()) {
      return textOf(*v);
    }
  }
  return unknownError;
}

}  // namespace qv
