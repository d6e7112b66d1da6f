// Sign-in over REST: accounts, access tokens and how long they last, failed sign-ins throttled
// per client address. Server's thread.
#include "dev_server.h"

#include <QDebug>
#include <QRandomGenerator>

#include <algorithm>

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

// The throttle's key: an IPv4 address, or the /64 of an IPv6 one (one IPv6 host usually holds a
// whole /64, so counting single addresses would not slow it down).
QString clientKey(const QHostAddress& peer) {
  bool isIPv4 = false;
  const quint32 ipv4 = peer.toIPv4Address(&isIPv4);
  if (isIPv4) return QHostAddress(ipv4).toString();
  Q_IPV6ADDR bytes = peer.toIPv6Address();
  std::fill(std::begin(bytes.c) + 8, std::end(bytes.c), quint8{0});
  return QHostAddress(bytes).toString() + QStringLiteral("/64");
}

// Clients with failed sign-ins remembered at once; bounds the table against many addresses.
constexpr qsizetype kMaxThrottledClients = 10'000;

}  // namespace

Account demoAccount() {
  return Account{QStringLiteral("demo"), QStringLiteral("demo1234"),
                 QStringLiteral("اپراتور نمونه"), 1};
}

Account demoAccountWithFreshPassword() {
  // Letters and digits only: the printed line is parsed by scripts and the password typed by
  // tools that would take a leading '-' for an option. 20 of 62 signs: about 119 bits.
  static constexpr char kSigns[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  Account account = demoAccount();
  account.password.clear();
  for (int i = 0; i < 20; ++i) {
    account.password.append(
        QLatin1Char(kSigns[QRandomGenerator::system()->bounded(int(sizeof kSigns) - 1)]));
  }
  return account;
}

std::chrono::milliseconds DevServer::_signInLockedFor(const QString& client) {
  const auto it = _failedSignIns.constFind(client);
  const auto now = std::chrono::steady_clock::now();
  if (it == _failedSignIns.constEnd() || it->lockedUntil <= now) return {};
  return std::chrono::ceil<std::chrono::milliseconds>(it->lockedUntil - now);
}

void DevServer::_noteFailedSignIn(const QString& client) {
  const SignInThrottle& limits = _options.signInThrottle;
  if (limits.maxFailures <= 0) return;
  const auto now = std::chrono::steady_clock::now();
  const auto lastActive = [](const FailedSignIns& failed) {
    return failed.times.isEmpty() ? failed.lockedUntil
                                  : std::max(failed.lockedUntil, failed.times.last());
  };
  if (!_failedSignIns.contains(client) && _failedSignIns.size() >= kMaxThrottledClients) {
    // Clients gone quiet go first; if none has, the one quiet longest.
    _failedSignIns.removeIf([&](QHash<QString, FailedSignIns>::iterator entry) {
      return lastActive(entry.value()) <= now - limits.window && entry.value().lockedUntil <= now;
    });
    if (_failedSignIns.size() >= kMaxThrottledClients) {
      const auto oldest = std::min_element(_failedSignIns.cbegin(), _failedSignIns.cend(),
                                           [&](const FailedSignIns& a, const FailedSignIns& b) {
                                             return lastActive(a) < lastActive(b);
                                           });
      _failedSignIns.erase(oldest);
    }
  }
  FailedSignIns& failed = _failedSignIns[client];
  while (!failed.times.isEmpty() && failed.times.first() <= now - limits.window)
    failed.times.removeFirst();
  failed.times.append(now);
  if (failed.times.size() < limits.maxFailures) return;
  failed.times.clear();
  failed.lockedUntil = now + limits.lockout;
  qWarning().noquote() << "devserver: sign-ins from" << client << "refused for"
                       << std::chrono::ceil<std::chrono::seconds>(limits.lockout).count()
                       << "s after" << limits.maxFailures << "failed attempts";
}

HttpResponse DevServer::_login(const HttpRequest& request) {
  // Before the body is even read: while locked out, no attempt is weighed, the right one neither.
  const QString client = clientKey(request.peer);
  if (const auto wait = _signInLockedFor(client); wait.count() > 0) {
    const qint64 seconds =
        std::max<qint64>(1, std::chrono::ceil<std::chrono::seconds>(wait).count());
    // Under "error", as for a wrong password, so the console shows it under its sign-in form.
    const QString text = QStringLiteral(
        "تلاش‌های ناموفق برای ورود زیاد بوده است؛ %1 ثانیه دیگر دوباره تلاش کنید.");
    Json error;
    error["error"] = text.arg(seconds).toStdString();
    HttpResponse response = HttpResponse::json(429, error);
    response.extraHeaders.append(qMakePair(QByteArray("Retry-After"), QByteArray::number(seconds)));
    return response;
  }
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
    _noteFailedSignIn(client);
    Json error;
    error["error"] = "نام کاربری یا رمز عبور اشتباه است";
    return HttpResponse::json(401, error);
  }

  _failedSignIns.remove(client);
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
