// Sign-in over REST: accounts, access tokens and how long they last. Server's thread.
#include "dev_server.h"

#include <QDebug>
#include <QRandomGenerator>

#include "models/json_read.h"

namespace qv::devserver {

namespace {

// 32 bytes from the system's cryptographic source, URL-safe so it needs no escaping in a query.
QString randomToken() {
  QByteArray bytes(32, Qt::Uninitialized);
  QRandomGenerator::system()->fillRange(reinterpret_cast<quint32*>(bytes.data()), bytes.size() / 4);
  return QString::fromLatin1(
      bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

// Comparison whose time does not depend on where the texts differ.
bool sameSecret(const QString& a, const QString& b) {
  const QByteArray x = a.toUtf8();
  const QByteArray y = b.toUtf8();
  unsigned char diff = x.size() == y.size() ? 0 : 1;
  const qsizetype n = std::min(x.size(), y.size());
  for (qsizetype i = 0; i < n; ++i) diff |= static_cast<unsigned char>(x[i] ^ y[i]);
  return diff == 0;
}

}  // namespace

Account demoAccount() {
  return Account{QStringLiteral("demo"), QStringLiteral("demo1234"),
                 QStringLiteral("اپراتور نمونه"), 1};
}

HttpResponse DevServer::_login(const HttpRequest& request) {
  Json body;
  try {
    body = Json::parse(request.body.toStdString());
  } catch (const Json::exception&) {
    return HttpResponse::problem(400, QStringLiteral("The request body is not valid JSON."));
  }
  const std::optional<QString> username = json_read::textIfString(body, "username");
  const std::optional<QString> password = json_read::textIfString(body, "password");
  if (!username || !password) {
    return HttpResponse::problem(
        400, QStringLiteral("The request body needs the text members username and password."));
  }

  const Account* match = nullptr;
  for (const auto& account : _options.accounts) {
    // Every password is compared, so the answer's timing does not tell which user names exist.
    const bool passwordOk = sameSecret(account.password, *password);
    if (account.username == *username && passwordOk) match = &account;
  }
  if (!match) {
    // The user name only: the password tried is never logged.
    qInfo().noquote() << "devserver: sign-in refused for" << *username;
    Json error;
    error["error"] = "نام کاربری یا رمز عبور اشتباه است";
    return HttpResponse::json(401, error);
  }

  const QString accessToken = randomToken();
  const QDateTime expiresAt =
      QDateTime::currentDateTimeUtc().addSecs(_options.accessTokenLifetimeSecs);
  _signIns.insert(accessToken, SignIn{match->id, match->username, expiresAt});

  Json record;
  record["operatorId"] = match->id;
  record["username"] = match->username.toStdString();
  record["fullName"] =
      match->fullName.isEmpty() ? Json(nullptr) : Json(match->fullName.toStdString());
  record["role"] = 1;
  record["canTransferFiles"] = true;
  record["canRecord"] = true;
  record["accessToken"] = accessToken.toStdString();
  record["refreshToken"] = randomToken().toStdString();
  record["accessTokenExpiresAt"] = expiresAt.toString(Qt::ISODateWithMs).toStdString();
  return HttpResponse::json(200, record);
}

std::optional<SignIn> DevServer::signInFor(const QString& accessToken) const {
  if (accessToken.isEmpty()) return std::nullopt;
  const auto it = _signIns.constFind(accessToken);
  if (it == _signIns.constEnd() || it->expiresAt <= QDateTime::currentDateTimeUtc())
    return std::nullopt;
  return *it;
}

}  // namespace qv::devserver
