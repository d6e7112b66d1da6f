/*
 * Turns the bytes of a request head into an HttpRequest, and an HttpResponse into bytes.
 * parseRequestHead checks the size limit first, then the request line, then the headers, and stops
 * at the first broken rule with a reason in error; the body is left to the caller. The HttpRequest
 * methods work on what the parser stored and rely on its lower-case header names. The json and
 * problem builders fill a response that serialize later writes out.
 */
#include "http_message.h"

#include <nlohmann/json.hpp>

#include <QUrl>

namespace qv::devserver {

namespace {

bool isTokenChar(char c) {
  if (c >= 'a' && c <= 'z') return true;
  if (c >= 'A' && c <= 'Z') return true;
  if (c >= '0' && c <= '9') return true;
  return QByteArrayView("!#$%&'*+-.^_`|~").contains(c);
}

// Only the header's side is lowered, so token must be given in lower case. "keep-alive, Upgrade"
// contains "upgrade".
bool hasToken(const QByteArray& headerValue, const QByteArray& token) {
  const auto parts = headerValue.split(',');
  for (const auto& part : parts) {
    if (part.trimmed().toLower() == token) return true;
  }
  return false;
}

}  // namespace

std::optional<QString> HttpRequest::queryValue(const QByteArray& name) const {
  for (const auto& pair : rawQuery.split('&')) {
    const qsizetype eq = pair.indexOf('=');
    const QByteArray key = eq < 0 ? pair : pair.left(eq);
    // Plus signs turn into spaces before percent-decoding, so a %2B in the query survives as a
    // real plus. A member without '=' is found with an empty value, which differs from nullopt.
    if (QByteArray::fromPercentEncoding(QByteArray(key).replace('+', ' ')) != name) continue;
    const QByteArray value = eq < 0 ? QByteArray() : pair.mid(eq + 1);
    return QString::fromUtf8(QByteArray::fromPercentEncoding(QByteArray(value).replace('+', ' ')));
  }
  return std::nullopt;
}

bool HttpRequest::wantsKeepAlive() const {
  const QByteArray connection = header("connection");
  if (hasToken(connection, "close")) return false;
  if (versionMinor >= 1) return true;
  return hasToken(connection, "keep-alive");
}

bool HttpRequest::isWebSocketUpgrade() const {
  return method == "GET" && hasToken(header("upgrade"), "websocket") &&
         hasToken(header("connection"), "upgrade");
}

QByteArray reasonPhrase(int status) {
  switch (status) {
    case 101:
      return "Switching Protocols";
    case 200:
      return "OK";
    case 204:
      return "No Content";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 411:
      return "Length Required";
    case 413:
      return "Content Too Large";
    case 415:
      return "Unsupported Media Type";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 505:
      return "HTTP Version Not Supported";
    default:
      return "Status";
  }
}

HttpResponse HttpResponse::json(int status, QByteArray body) {
  HttpResponse response;
  response.status = status;
  response.body = std::move(body);
  return response;
}

// dump() throws when a string is not valid UTF-8; inside a handler, HttpConnection catches that
// and answers 500.
HttpResponse HttpResponse::json(int status, const nlohmann::ordered_json& record) {
  return json(status, QByteArray::fromStdString(record.dump()));
}

HttpResponse HttpResponse::problem(int status, const QString& title) {
  nlohmann::ordered_json j;
  j["type"] = "about:blank";
  j["title"] = title.toStdString();
  j["status"] = status;
  HttpResponse response = json(status, j);
  response.contentType = "application/problem+json; charset=utf-8";
  return response;
}

QByteArray HttpResponse::serialize(bool keepAlive) const {
  QByteArray out;
  out += "HTTP/1.1 " + QByteArray::number(status) + ' ' + reasonPhrase(status) + "\r\n";
  // An empty 200 still says Content-Length: 0, so a client on a kept connection knows where the
  // answer ends; an empty 204 sends neither header.
  if (!body.isEmpty() || status != 204) {
    out += "Content-Type: " + contentType + "\r\n";
    out += "Content-Length: " + QByteArray::number(body.size()) + "\r\n";
  }
  for (const auto& [name, value] : extraHeaders) out += name + ": " + value + "\r\n";
  out += keepAlive && !close ? "Connection: keep-alive\r\n" : "Connection: close\r\n";
  out += "\r\n";
  out += body;
  return out;
}

ParsedHead parseRequestHead(const QByteArray& data) {
  ParsedHead parsed;
  const qsizetype end = data.indexOf("\r\n\r\n");
  if (end < 0) {
    parsed.result = data.size() > kMaxHeadBytes ? HeadParse::tooLarge : HeadParse::incomplete;
    return parsed;
  }
  if (end + 4 > kMaxHeadBytes) {
    parsed.result = HeadParse::tooLarge;
    return parsed;
  }
  parsed.headLength = end + 4;
  auto invalid = [&parsed](const char* why) {
    parsed.result = HeadParse::invalid;
    parsed.error = why;
    return parsed;
  };

  // For "GET / HTTP/1.1", "Host: a" and the blank line, end is 23 and headLength 27. Keeping 25
  // bytes leaves the line ending on the last header too, so each piece but the empty last one must
  // end in a carriage return, and clean has at least one entry.
  QList<QByteArray> lines = data.left(end + 2).split('\n');
  lines.removeLast();  // empty piece after the final line feed
  QList<QByteArray> clean;
  for (const auto& raw : lines) {
    if (!raw.endsWith('\r')) return invalid("bare line feed");
    clean.append(raw.chopped(1));
  }
  const QList<QByteArray> requestLine = clean.first().split(' ');
  if (requestLine.size() != 3) return invalid("malformed request line");
  HttpRequest& request = parsed.request;
  request.method = requestLine[0];
  if (request.method.isEmpty()) return invalid("empty method");
  for (char c : request.method) {
    if (!isTokenChar(c)) return invalid("malformed method");
  }
  const QByteArray& version = requestLine[2];
  if (version == "HTTP/1.1") {
    request.versionMinor = 1;
  } else if (version == "HTTP/1.0") {
    request.versionMinor = 0;
  } else {
    return invalid("unsupported version");
  }
  request.target = requestLine[1];
  if (!request.target.startsWith('/')) return invalid("target is not an origin form");
  for (char c : request.target) {
    // Without the cast, bytes above 0x7f would be negative where char is signed and be refused as
    // control characters.
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return invalid("malformed target");
  }
  const qsizetype queryAt = request.target.indexOf('?');
  // The query is cut off before decoding, so a %3F in the path stays part of the path.
  const QByteArray rawPath = queryAt < 0 ? request.target : request.target.left(queryAt);
  request.path = QUrl::fromPercentEncoding(rawPath);
  if (queryAt >= 0) request.rawQuery = request.target.mid(queryAt + 1);

  for (qsizetype i = 1; i < clean.size(); ++i) {
    const QByteArray& line = clean[i];
    const qsizetype colon = line.indexOf(':');
    // This refuses an empty name and a continuation line without a colon; one with a colon fails
    // the token check below, since its leading space is no token character.
    if (colon <= 0) return invalid("malformed header line");
    const QByteArray name = line.left(colon).toLower();
    for (char c : name) {
      if (!isTokenChar(c)) return invalid("malformed header name");
    }
    const QByteArray value = line.mid(colon + 1).trimmed();
    auto it = request.headers.find(name);
    if (it == request.headers.end()) {
      request.headers.insert(name, value);
    } else {
      *it += ", " + value;
    }
  }
  // Only presence counts: an empty Host value passes.
  if (request.versionMinor == 1 && !request.headers.contains("host"))
    return invalid("missing Host");
  parsed.result = HeadParse::complete;
  return parsed;
}

}  // namespace qv::devserver
