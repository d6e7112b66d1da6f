#pragma once
// Small blocking HTTP helpers for tests: a real QNetworkAccessManager and a raw socket.

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTcpSocket>
#include <QTest>

#include <memory>

namespace qv::devserver::test {

struct HttpResult {
  int status = 0;
  QByteArray body;
  QNetworkReply::NetworkError error = QNetworkReply::NoError;
};

inline HttpResult httpRequest(const QByteArray& verb, const QString& url,
                              const QByteArray& body = {},
                              const QByteArray& contentType = "application/json; charset=utf-8") {
  // One per request, gone before the application object: a manager kept until exit had Qt's
  // HTTP thread deliver its last events after the application was gone (a crash at exit).
  QNetworkAccessManager nam;
  QNetworkRequest request{QUrl(url)};
  if (!body.isEmpty()) request.setHeader(QNetworkRequest::ContentTypeHeader, contentType);
  std::unique_ptr<QNetworkReply> reply(nam.sendCustomRequest(request, verb, body));
  if (!QTest::qWaitFor([&] { return reply->isFinished(); }, 10'000)) return {};
  HttpResult result;
  result.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
  result.body = reply->readAll();
  result.error = reply->error();
  return result;
}

inline HttpResult httpPost(const QString& url, const QByteArray& body) {
  return httpRequest("POST", url, body);
}

// Sends raw bytes and collects what comes back until the server closes or the bound passes.
// `from` picks the client's own address (on Linux any 127.x.y.z reaches the loopback).
inline QByteArray rawExchange(quint16 port, const QByteArray& bytes, int waitMs = 3'000,
                              const QHostAddress& from = QHostAddress()) {
  QTcpSocket socket;
  if (!from.isNull() && !socket.bind(from)) return {};
  socket.connectToHost(QHostAddress::LocalHost, port);
  if (!socket.waitForConnected(3'000)) return {};
  socket.write(bytes);
  QByteArray received;
  (void)QTest::qWaitFor(
      [&] {
        received += socket.readAll();
        return socket.state() == QAbstractSocket::UnconnectedState;
      },
      waitMs);
  received += socket.readAll();
  return received;
}

}  // namespace qv::devserver::test
