#pragma once
// A hub server for tests that must misbehave on purpose or inspect exactly what a client wrote.
// It accepts any path, answers the handshake with a chosen text (or not at all) and records
// every text each client wrote. Needs Qt Network and nlohmann json.

#include <QHash>
#include <QObject>
#include <QStringList>
#include <QUrl>

#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "test_web_socket_server.h"

namespace qv::test {

class FakeHubServer : public QObject {
 public:
  struct Client {
    TestWebSocket* socket;
    QString path;
    QString query;
    QStringList received;  // every text message, separators included
  };

  // Null: never answer the handshake.
  QString handshakeAnswer = QStringLiteral("{}\x1e");
  // Per-path answers take precedence over handshakeAnswer.
  QHash<QString, QString> handshakeByPath;
  std::vector<Client> clients;
  int disconnects = 0;

  FakeHubServer() {
    _server.onConnection = [this](TestWebSocket* socket) {
      const std::size_t index = clients.size();
      clients.push_back({socket, socket->requestUrl().path(),
                         socket->requestUrl().query(QUrl::FullyEncoded), {}});
      socket->onText = [this, index](const QString& text) {
        clients[index].received.append(text);
        const QString answer = handshakeByPath.value(clients[index].path, handshakeAnswer);
        if (text.startsWith(QStringLiteral("{\"protocol\"")) && !answer.isNull()) {
          clients[index].socket->sendTextMessage(answer);
        }
      };
      socket->onDisconnected = [this] { ++disconnects; };
    };
  }

  quint16 port() const { return _server.serverPort(); }
  QString baseUrl() const { return QStringLiteral("http://127.0.0.1:%1").arg(port()); }
  QString url(const QString& path = QStringLiteral("/hubs/test")) const {
    return QStringLiteral("ws://127.0.0.1:%1").arg(port()) + path;
  }

  // The newest client on a path, or null.
  Client* last(const QString& path = QString()) {
    for (auto it = clients.rbegin(); it != clients.rend(); ++it) {
      if (path.isNull() || it->path == path) return &*it;
    }
    return nullptr;
  }

  // Invocations (target, arguments) that clients on a path wrote, in order.
  std::vector<std::pair<std::string, nlohmann::ordered_json>> invocations(const QString& path) const {
    std::vector<std::pair<std::string, nlohmann::ordered_json>> out;
    for (const Client& c : clients) {
      if (c.path != path) continue;
      for (const QString& message : c.received) {
        for (const QString& piece : message.split(QChar(0x1e), Qt::SkipEmptyParts)) {
          const auto record = nlohmann::ordered_json::parse(piece.toStdString(), nullptr, false);
          if (record.is_object() && record.value("type", 0) == 1) {
            out.emplace_back(record["target"].get<std::string>(), record["arguments"]);
          }
        }
      }
    }
    return out;
  }

  // Sends an invocation of `target` to the newest client on a path.
  void invoke(const QString& path, const std::string& target,
              const nlohmann::ordered_json& arguments = nlohmann::ordered_json::array()) {
    nlohmann::ordered_json record = nlohmann::ordered_json::object();
    record["type"] = 1;
    record["target"] = target;
    record["arguments"] = arguments;
    if (Client* c = last(path)) {
      c->socket->sendTextMessage(QString::fromStdString(record.dump()) + QChar(0x1e));
    }
  }

 private:
  TestWebSocketServer _server;
};

}  // namespace qv::test
