#pragma once
// A raw hub client for tests: a QWebSocket that speaks the JSON hub protocol by hand, so the
// server is checked against the wire format rather than against our own client.

#include <QTest>
#include <QWebSocket>

#include <limits>
#include <memory>

#include "dev_server.h"
#include "models/json_read.h"
#include "test_http.h"

namespace qv::devserver::test {

class RawHubClient {
 public:
  RawHubClient() {
    QObject::connect(&socket, &QWebSocket::textMessageReceived, [this](const QString& text) {
      ++messages;
      for (const QByteArray& piece : text.toUtf8().split('\x1e')) {
        if (piece.size() > parseLimit) {
          unparsed.push_back(piece);
        } else if (!piece.isEmpty()) {
          records.push_back(Json::parse(piece.toStdString(), nullptr, false));
        }
      }
    });
  }

  bool open(const QString& url) {
    socket.open(QUrl(url));
    return QTest::qWaitFor([this] { return socket.state() == QAbstractSocket::ConnectedState; },
                           5'000);
  }

  // Opens and completes the handshake; true when the server answered "{}".
  bool connectHub(const QString& url) {
    if (!open(url)) return false;
    sendRaw(QStringLiteral("{\"protocol\":\"json\",\"version\":1}\x1e"));
    if (!QTest::qWaitFor([this] { return !records.empty(); }, 5'000)) return false;
    const bool accepted = records.front() == Json::object();
    records.erase(records.begin());
    return accepted;
  }

  void sendRaw(const QString& text) { socket.sendTextMessage(text); }

  void invoke(const std::string& target, Json arguments = Json::array()) {
    Json record;
    record["type"] = 1;
    record["target"] = target;
    record["arguments"] = std::move(arguments);
    sendRaw(QString::fromStdString(record.dump() + '\x1e'));
  }

  // Waits for the next invocation of `target` and takes it (and everything before it) out.
  std::optional<Json> waitFor(const std::string& target, int ms = 5'000) {
    std::optional<Json> found;
    (void)QTest::qWaitFor(
        [&] {
          for (size_t i = 0; i < records.size(); ++i) {
            const Json& r = records[i];
            if (r.is_object() && r.value("type", 0) == 1 &&
                r.value("target", std::string()) == target) {
              found = r["arguments"];
              records.erase(records.begin(), records.begin() + static_cast<std::ptrdiff_t>(i) + 1);
              return true;
            }
          }
          return false;
        },
        ms);
    return found;
  }

  // Lets the event loop run briefly and says whether `target` arrived in that time.
  bool receivedWithin(const std::string& target, int ms) { return waitFor(target, ms).has_value(); }

  QWebSocket socket;
  std::vector<Json> records;
  // Records longer than this stay text: an ordered JSON object parses in time quadratic in its
  // number of keys.
  qsizetype parseLimit = std::numeric_limits<qsizetype>::max();
  std::vector<QByteArray> unparsed;
  int messages = 0;
};

inline QString wsUrl(const QString& httpBase, const QString& path, const QString& token) {
  QString base = httpBase;
  base.replace(QStringLiteral("http://"), QStringLiteral("ws://"));
  return base + path + (token.isEmpty() ? QString() : QStringLiteral("?access_token=") + token);
}

inline QString signIn(const QString& baseUrl, const QByteArray& body) {
  const HttpResult result = httpPost(baseUrl + QStringLiteral("/api/auth/operator/login"), body);
  if (result.status != 200) return {};
  return QString::fromStdString(
      Json::parse(result.body.toStdString())["accessToken"].get<std::string>());
}

inline QString signInAsDemo(const QString& baseUrl) {
  const Account demo = demoAccount();
  return signIn(baseUrl, QStringLiteral(R"({"username":"%1","password":"%2"})")
                             .arg(demo.username, demo.password)
                             .toUtf8());
}

// Asks `deviceId` for access and joins the granted session; the session code, or empty when
// no grant came.
inline std::string requestAndJoin(RawHubClient& session, const char* deviceId) {
  session.invoke("RequestAccess", Json::array({deviceId}));
  const auto granted = session.waitFor("HostGrantedAccess");
  if (!granted) return {};
  std::string code = (*granted)[0]["sessionCode"];
  session.invoke("JoinSession", Json::array({code}));
  return code;
}

}  // namespace qv::devserver::test
