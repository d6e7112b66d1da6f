#include "dev_server.h"

#include <nlohmann/json.hpp>

#include <QFile>
#include <QRandomGenerator>

#include <stdexcept>

namespace qv::devserver {

namespace {

using Json = nlohmann::ordered_json;

// 32 bytes from the system's cryptographic source, URL-safe so it needs no escaping in a query.
QString randomToken() {
  QByteArray bytes(32, Qt::Uninitialized);
  QRandomGenerator::system()->fillRange(reinterpret_cast<quint32*>(bytes.data()), bytes.size() / 4);
  return QString::fromLatin1(bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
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

QByteArray dump(const Json& j) { return QByteArray::fromStdString(j.dump()); }

}  // namespace

Account demoAccount() {
  return Account{QStringLiteral("demo"), QStringLiteral("demo1234"), QStringLiteral("اپراتور نمونه"), 1};
}

DevServerOptions defaultDemoOptions(int hostCount) {
  static const char* const companies[] = {"شرکت نمونه پارس", "Sample Trading Co.", "فروشگاه آفتاب", "Northwind"};
  DevServerOptions options;
  options.accounts.append(demoAccount());
  for (int i = 0; i < hostCount; ++i) {
    SimulatedHostSpec host;
    host.deviceId = QStringLiteral("sim-host-%1").arg(i + 1);
    host.customerCode = QStringLiteral("C-%1").arg(1001 + i);
    if (i % 5 != 4) host.companyName = QString::fromUtf8(companies[i % 4]);
    host.windowsVersion = i % 2 == 0 ? QStringLiteral("Windows 11 Pro 23H2") : QStringLiteral("Windows 10 Pro 22H2");
    host.monitorCount = i == 0 ? 2 : 1;
    options.hosts.append(host);
  }
  return options;
}

QList<SimulatedHostSpec> readHostsFile(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) {
    throw std::runtime_error("cannot open " + path.toStdString() + ": " + file.errorString().toStdString());
  }
  Json doc;
  try {
    doc = Json::parse(file.readAll().toStdString());
  } catch (const Json::exception& error) {
    throw std::runtime_error(path.toStdString() + " is not JSON: " + error.what());
  }
  if (!doc.is_array()) throw std::runtime_error(path.toStdString() + ": expected an array of hosts");
  auto optionalText = [](const Json& entry, const char* key) -> std::optional<QString> {
    if (!entry.contains(key) || entry[key].is_null()) return std::nullopt;
    if (!entry[key].is_string()) throw std::runtime_error(std::string("\"") + key + "\" must be text");
    return QString::fromStdString(entry[key].get<std::string>());
  };
  QList<SimulatedHostSpec> hosts;
  for (const auto& entry : doc) {
    if (!entry.is_object()) throw std::runtime_error("every host must be an object");
    SimulatedHostSpec host;
    const auto deviceId = optionalText(entry, "deviceId");
    const auto customerCode = optionalText(entry, "customerCode");
    if (!deviceId || deviceId->isEmpty() || !customerCode) {
      throw std::runtime_error("every host needs \"deviceId\" and \"customerCode\"");
    }
    host.deviceId = *deviceId;
    host.customerCode = *customerCode;
    host.companyName = optionalText(entry, "companyName");
    host.windowsVersion = optionalText(entry, "windowsVersion");
    if (entry.contains("monitorCount")) {
      if (!entry["monitorCount"].is_number_integer() || entry["monitorCount"].get<int64_t>() < 1 ||
          entry["monitorCount"].get<int64_t>() > 8) {
        throw std::runtime_error("\"monitorCount\" must be an integer from 1 to 8");
      }
      host.monitorCount = entry["monitorCount"].get<int>();
    }
    if (entry.contains("waitingForAccess")) {
      if (!entry["waitingForAccess"].is_boolean()) throw std::runtime_error("\"waitingForAccess\" must be true or false");
      host.waitingForAccess = entry["waitingForAccess"].get<bool>();
    }
    for (const auto& other : hosts) {
      if (other.deviceId == host.deviceId) throw std::runtime_error("duplicate deviceId " + host.deviceId.toStdString());
    }
    hosts.append(host);
  }
  return hosts;
}

DevServer::DevServer(DevServerOptions options, QObject* parent) : QObject(parent), _options(std::move(options)) {
  if (_options.accounts.isEmpty()) _options.accounts.append(demoAccount());
  qint64 nextId = 1;
  for (auto& account : _options.accounts) {
    if (account.id == 0) account.id = nextId;
    nextId = std::max(nextId, account.id) + 1;
  }
  connect(&_tcp, &QTcpServer::newConnection, this, &DevServer::_onNewConnection);
}

DevServer::~DevServer() = default;

bool DevServer::listen(const QHostAddress& address, quint16 listenPort) {
  return _tcp.listen(address, listenPort);
}

quint16 DevServer::port() const { return _tcp.serverPort(); }

QString DevServer::baseUrl() const {
  QHostAddress address = _tcp.serverAddress();
  if (address == QHostAddress::Any || address == QHostAddress::AnyIPv4 || address.isNull()) {
    address = QHostAddress::LocalHost;
  } else if (address == QHostAddress::AnyIPv6) {
    address = QHostAddress::LocalHostIPv6;
  }
  const QString host = address.protocol() == QAbstractSocket::IPv6Protocol
                           ? QLatin1Char('[') + address.toString() + QLatin1Char(']')
                           : address.toString();
  return QStringLiteral("http://%1:%2").arg(host).arg(port());
}

std::optional<SignIn> DevServer::signInFor(const QString& accessToken) const {
  if (accessToken.isEmpty()) return std::nullopt;
  const auto it = _signIns.constFind(accessToken);
  if (it == _signIns.constEnd() || it->expiresAt <= QDateTime::currentDateTimeUtc()) return std::nullopt;
  return *it;
}

void DevServer::_onNewConnection() {
  while (QTcpSocket* socket = _tcp.nextPendingConnection()) {
    new HttpConnection(socket, this, this);
  }
}

HttpResponse DevServer::handleRequest(const HttpRequest& request) {
  if (request.path == QLatin1String("/api/auth/operator/login")) {
    if (request.method != "POST") {
      HttpResponse response = HttpResponse::problem(405, QStringLiteral("Method not allowed"));
      response.extraHeaders.append(qMakePair(QByteArray("Allow"), QByteArray("POST")));
      return response;
    }
    return _login(request);
  }
  return HttpResponse::problem(404, QStringLiteral("Not found"));
}

std::optional<HttpResponse> DevServer::handleUpgrade(QTcpSocket*, const HttpRequest&) {
  return HttpResponse::problem(404, QStringLiteral("Not found"));
}

HttpResponse DevServer::_login(const HttpRequest& request) {
  Json body;
  try {
    body = Json::parse(request.body.toStdString());
  } catch (const Json::exception&) {
    return HttpResponse::problem(400, QStringLiteral("The request body is not valid JSON."));
  }
  if (!body.is_object() || !body.contains("username") || !body["username"].is_string() ||
      !body.contains("password") || !body["password"].is_string()) {
    return HttpResponse::problem(400, QStringLiteral("The request body needs the text members username and password."));
  }
  const QString username = QString::fromStdString(body["username"].get<std::string>());
  const QString password = QString::fromStdString(body["password"].get<std::string>());

  const Account* match = nullptr;
  for (const auto& account : _options.accounts) {
    // Every password is compared, so the answer's timing does not tell which user names exist.
    const bool passwordOk = sameSecret(account.password, password);
    if (account.username == username && passwordOk) match = &account;
  }
  if (!match) {
    Json error;
    error["error"] = "نام کاربری یا رمز عبور اشتباه است";
    return HttpResponse::json(401, dump(error));
  }

  const QString accessToken = randomToken();
  const QDateTime expiresAt = QDateTime::currentDateTimeUtc().addSecs(_options.accessTokenLifetimeSecs);
  _signIns.insert(accessToken, SignIn{match->id, match->username, expiresAt});

  Json record;
  record["operatorId"] = match->id;
  record["username"] = match->username.toStdString();
  record["fullName"] = match->fullName.isEmpty() ? Json(nullptr) : Json(match->fullName.toStdString());
  record["role"] = 1;
  record["canTransferFiles"] = true;
  record["canRecord"] = true;
  record["accessToken"] = accessToken.toStdString();
  record["refreshToken"] = randomToken().toStdString();
  record["accessTokenExpiresAt"] = expiresAt.toString(Qt::ISODateWithMs).toStdString();
  return HttpResponse::json(200, dump(record));
}

}  // namespace qv::devserver
