#pragma once
// A small HTTP/1.1 request reader for the development server: only what the console and the tests
// send (Content-Length bodies, keep-alive), with bounded sizes so garbage never grows memory.

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QMap>
#include <QPair>
#include <QString>

#include <nlohmann/json.hpp>
#include <optional>

namespace qv::devserver {

inline constexpr qsizetype kMaxHeadBytes = 16 * 1024;
inline constexpr qsizetype kMaxBodyBytes = 1024 * 1024;

struct HttpRequest {
  QByteArray method;
  QByteArray target;                     // as sent: path and query
  QString path;                          // percent-decoded path
  QByteArray rawQuery;                   // after '?', undecoded
  int versionMinor = 1;                  // HTTP/1.x
  QMap<QByteArray, QByteArray> headers;  // lower-case names; repeated headers joined with ", "
  QByteArray body;
  QHostAddress peer;

  QByteArray header(const QByteArray& lowerName) const { return headers.value(lowerName); }
  // The first value of a form-encoded query member ('+' is a space), or nothing.
  std::optional<QString> queryValue(const QByteArray& name) const;
  bool wantsKeepAlive() const;
  bool isWebSocketUpgrade() const;
};

struct HttpResponse {
  int status = 200;
  QByteArray contentType = "application/json; charset=utf-8";
  QByteArray body;
  QList<QPair<QByteArray, QByteArray>> extraHeaders;
  bool close = false;  // end the connection after this answer

  static HttpResponse json(int status, QByteArray body);
  static HttpResponse json(int status, const nlohmann::ordered_json& record);
  static HttpResponse problem(int status, const QString& title);
  QByteArray serialize(bool keepAlive) const;
};

QByteArray reasonPhrase(int status);

enum class HeadParse { incomplete, complete, invalid, tooLarge };

struct ParsedHead {
  HeadParse result = HeadParse::incomplete;
  qsizetype headLength = 0;  // bytes up to and including the blank line
  HttpRequest request;       // without body
  QByteArray error;          // why an invalid head was refused
};

// Reads a request head from the start of `data`. Never throws.
ParsedHead parseRequestHead(const QByteArray& data);

}  // namespace qv::devserver
