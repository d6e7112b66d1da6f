// The admin endpoint that tests and demos drive, loopback peers only. Server's thread.
#include "dev_server.h"

#include <cmath>

#include "models/json_read.h"
#include "simulated_host.h"

namespace qv::devserver {

namespace {

// Lets local tools read the server's state and drive sessions, hubs and hosts through JSON
// requests. _admin() first asks _refuseAdmin() whether the caller may speak at all, then splits
// the path and picks a route by the number of parts and their names. The body is parsed once
// before the routes that need it, so a route must check the method before it reads the body. The
// routes check their input and turn results into status codes, while the work is done by the
// server's own methods or by the simulated host.
bool isJson(const HttpRequest& request) {
  // Parameters after the semicolon do not count: "Application/JSON; charset=utf-8" is reduced to
  // "application/json" and passes.
  const QByteArray type = request.header("content-type").split(';').first().trimmed().toLower();
  return type == "application/json";
}

// "127.0.0.1:5227", "[::1]:5227", "localhost": the names a tool on this machine uses. After DNS
// rebinding a page's own name points here, and its same-origin requests carry that name.
bool namesLoopback(const QByteArray& hostHeader) {
  // Cuts the port off and judges the bare name, without asking DNS. Text that is not an address
  // gives a null QHostAddress, which is not loopback.
  QByteArray name = hostHeader.trimmed().toLower();
  if (name.startsWith('[')) {
    // For "[::1]:5227" the closing bracket is at index 4, so three characters from index 1 are
    // kept: "::1".
    name = name.mid(1, name.indexOf(']') - 1);
  } else if (name.count(':') == 1) {
    // Exactly one colon means name and port. A bare "::1" has more and must stay whole, or it
    // would be cut down to nothing.
    name = name.left(name.indexOf(':'));
  }
  return name == "localhost" || QHostAddress(QString::fromLatin1(name)).isLoopback();
}

}  // namespace

// A page in the operator's browser reaches loopback too. What it cannot do without a CORS
// preflight (which is never granted here) is what a request must show.
std::optional<HttpResponse> DevServer::_refuseAdmin(const HttpRequest& request) const {
  // A public address must not let the network end sessions or add hosts.
  if (!request.peer.isLoopback()) return HttpResponse::problem(403, QStringLiteral("Forbidden"));
  // Browsers send Origin with every POST and every CORS request.
  if (request.headers.contains("origin"))
    return HttpResponse::problem(403, QStringLiteral("Requests from web pages are refused"));
  // The peer address alone does not settle it: a rebound page also connects from this machine, and
  // only the Host header shows the name it used.
  if (!namesLoopback(request.header("host")))
    return HttpResponse::problem(403, QStringLiteral("Host must name this machine's loopback"));
  // A form or a simple fetch can only send text/plain, form data or multipart.
  if (request.method == "POST" && !isJson(request)) {
    return HttpResponse::problem(
        415, QStringLiteral("Admin requests need Content-Type: application/json"));
  }
  return std::nullopt;
}

// Test and demo controls, for tools on this machine only.
HttpResponse DevServer::_admin(const HttpRequest& request) {
  // This must stay ahead of everything else, since the routes below do no checking of the caller
  // themselves.
  if (auto refusal = _refuseAdmin(request)) return *refusal;
  // Empty parts are dropped, so doubled or trailing slashes do not matter. parts[0] is "admin",
  // and "/admin/hosts/d1/udp" has four parts.
  const QStringList parts =
      request.path.split(QLatin1Char('/'), Qt::SkipEmptyParts);  // "admin", ...
  auto noContent = [] { return HttpResponse::json(204, QByteArray()); };
  auto methodNotAllowed = [] {
    return HttpResponse::problem(405, QStringLiteral("Method not allowed"));
  };

  if (parts.size() == 2 && parts[1] == QLatin1String("state")) {
    if (request.method != "GET") return methodNotAllowed();
    Json state;
    // Set to an array up front so that a server without hosts answers [] and not a missing field;
    // the same goes for the sessions.
    state["hosts"] = Json::array();
    for (const auto& info : hostList()) state["hosts"].push_back(info.toJson());
    state["sessions"] = Json::array();
    for (const auto& session : std::as_const(_sessions)) {
      Json entry;
      entry["sessionCode"] = session.code.toStdString();
      entry["deviceId"] = session.deviceId.toStdString();
      entry["operatorId"] = session.operatorId;
      // The streaming figures come from the host, so they are left out if it cannot be found; the
      // session itself is still listed.
      if (const SimulatedHost* simulated = host(session.deviceId)) {
        entry["quality"] = simulated->quality().toStdString();
        entry["framesSent"] = simulated->framesSent();
        entry["keyFramesSent"] = simulated->keyFramesSent();
        entry["acksReceived"] = simulated->acksReceived();
        entry["lastFrameCodec"] = simulated->lastFrameCodec().toStdString();
        entry["framePath"] = simulated->lastFramePath().toStdString();
        entry["udpBlocked"] = simulated->udpBlocked();
      }
      state["sessions"].push_back(entry);
    }
    return HttpResponse::json(200, state);
  }
  // An empty body counts as {}.
  const Json body = request.body.trimmed().isEmpty()
                        ? Json::object()
                        : Json::parse(request.body.toStdString(), nullptr, false);
  // Parsing runs without exceptions, and broken JSON yields a discarded value, which is no object
  // and is refused here. From this point a POST route can use find() and contains() freely. The
  // check precedes routing, so a POST of [] to an unknown path gets 400, not 404.
  if (request.method == "POST" && !body.is_object())
    return HttpResponse::problem(400, QStringLiteral("Expected a JSON object"));

  if (parts.size() == 4 && parts[1] == QLatin1String("sessions")) {
    if (request.method != "POST") return methodNotAllowed();
    bool done = false;
    if (parts[3] == QLatin1String("end")) {
      done = endSession(parts[2]);
    } else if (parts[3] == QLatin1String("revoke")) {
      done = revokeAccess(parts[2]);
    } else if (parts[3] == QLatin1String("forget")) {
      const auto cut = body.find("cut");
      if (cut != body.end() && !cut->is_boolean())
        return HttpResponse::problem(400, QStringLiteral("\"cut\" must be true or false"));
      // Without "cut" the sockets are cut too, and only {"cut": false} keeps them. The end() test
      // comes first because the iterator may not be read when the field is missing.
      done = forgetSession(parts[2], cut == body.end() || cut->get<bool>());
    } else {
      return HttpResponse::problem(404, QStringLiteral("Not found"));
    }
    return done ? noContent() : HttpResponse::problem(404, QStringLiteral("No such session"));
  }
  if (parts.size() == 4 && parts[1] == QLatin1String("hubs") && parts[3] == QLatin1String("cut")) {
    if (request.method != "POST") return methodNotAllowed();
    // Stays empty for an unknown name, so that a mistyped hub gets a 404 and no sockets are
    // touched.
    std::optional<HubKind> hub;
    if (parts[2] == QLatin1String("presence")) hub = HubKind::presence;
    if (parts[2] == QLatin1String("session")) hub = HubKind::session;
    if (parts[2] == QLatin1String("relay")) hub = HubKind::relay;
    if (!hub) return HttpResponse::problem(404, QStringLiteral("No such hub"));
    QString username;
    if (body.contains("username")) {
      const auto given = json_read::textIfString(body, "username");
      // A username of the wrong type is refused, since going on with the empty default would widen
      // the cut from one user to all consoles on the hub.
      if (!given) return HttpResponse::problem(400, QStringLiteral("\"username\" must be text"));
      username = *given;
    }
    Json answer;
    // The answer is 200 even when no socket matched; the caller reads the count to learn that.
    answer["cut"] = cutConsoleSockets(*hub, username);
    return HttpResponse::json(200, answer);
  }
  if (parts.size() == 3 && parts[1] == QLatin1String("upgrades") &&
      parts[2] == QLatin1String("refuse")) {
    if (request.method != "POST") return methodNotAllowed();
    const auto seconds = body.find("seconds");
    // The order matters: the number is read only once the field is known to exist and to be
    // numeric. The negated comparison would also turn away a NaN.
    if (seconds == body.end() || !seconds->is_number() || !(seconds->get<double>() >= 0) ||
        seconds->get<double>() > 3600) {
      return HttpResponse::problem(400, QStringLiteral("Expected \"seconds\" from 0 to 3600"));
    }
    // Fractions are allowed and rounded to whole milliseconds: 1.5 becomes 1500. Zero is accepted
    // because it lifts a refusal that is still running.
    refuseUpgradesFor(std::chrono::milliseconds(std::llround(seconds->get<double>() * 1000)));
    return noContent();
  }
  if (parts.size() == 3 && parts[1] == QLatin1String("relay") &&
      parts[2] == QLatin1String("key-frame-on-join")) {
    if (request.method != "POST") return methodNotAllowed();
    const auto enabled = body.find("enabled");
    if (enabled == body.end() || !enabled->is_boolean())
      return HttpResponse::problem(400, QStringLiteral("Expected \"enabled\": true or false"));
    // Goes through the setter because each host keeps its own copy of this switch; changing the
    // option alone would leave existing hosts as they were.
    setKeyFrameOnRelayJoin(enabled->get<bool>());
    return noContent();
  }
  if (parts.size() == 2 && parts[1] == QLatin1String("hosts")) {
    if (request.method != "POST") return methodNotAllowed();
    SimulatedHostSpec spec;
    try {
      // The body is parsed again, this time with exceptions, so the caller gets the parser's own
      // message. An empty body, which counted as {} above, fails here. The one object is wrapped
      // in an array because parseHostSpecs() takes a list.
      const QList<SimulatedHostSpec> specs =
          parseHostSpecs(Json::array({Json::parse(request.body.toStdString())}));
      spec = specs.first();
    } catch (const std::exception& error) {
      return HttpResponse::problem(400, QString::fromUtf8(error.what()));
    }
    // addHost() returns silently for a known id, so the conflict has to be found before the call.
    if (host(spec.deviceId))
      return HttpResponse::problem(409, QStringLiteral("A host with this deviceId exists"));
    addHost(spec);
    return HttpResponse::json(
        201, spec.deviceId.isEmpty() ? Json() : host(spec.deviceId)->info().toJson());
  }
  if (parts.size() == 4 && parts[1] == QLatin1String("hosts")) {
    if (request.method != "POST") return methodNotAllowed();
    // The host is looked up before the action is read, so an unknown host gives the 404 for hosts
    // whatever the action is.
    SimulatedHost* simulated = host(parts[2]);
    if (!simulated) return HttpResponse::problem(404, QStringLiteral("No such host"));
    if (parts[3] == QLatin1String("clipboard")) {
      const auto text = json_read::textIfString(body, "text");
      if (!text) return HttpResponse::problem(400, QStringLiteral("Expected \"text\""));
      simulated->pushClipboard(*text);
      return noContent();
    }
    if (parts[3] == QLatin1String("udp")) {
      const auto blocked = body.find("blocked");
      if (blocked == body.end() || !blocked->is_boolean())
        return HttpResponse::problem(400, QStringLiteral("Expected \"blocked\": true or false"));
      // The setting can be read back as "udpBlocked" in the state answer while the host has a
      // session.
      simulated->setUdpBlocked(blocked->get<bool>());
      return noContent();
    }
    if (parts[3] == QLatin1String("send-file")) {
      const auto requested = json_read::textIfString(body, "path");
      if (!requested) return HttpResponse::problem(400, QStringLiteral("Expected \"path\""));
      // Only files put in the send folder on purpose, never anything else the server can read.
      const auto path = fileInsideFolder(sendFolder(), *requested);
      // What is sent below is the path returned here, not the text of the request; passing
      // *requested on would bypass this check.
      if (!path) {
        return HttpResponse::problem(
            403,
            QStringLiteral("Only files inside the send folder %1 can be sent").arg(sendFolder()));
      }
      // The -1 stands when the field is missing or is not an integer; unlike in the other routes,
      // a wrong type is not an error.
      int cancelAfter = -1;
      if (body.contains("cancelAfterChunks") && body["cancelAfterChunks"].is_number_integer()) {
        cancelAfter = body["cancelAfterChunks"].get<int>();
      }
      // One 409 covers both causes, since sendFile() only reports whether it could start.
      if (!simulated->sendFile(*path, cancelAfter)) {
        return HttpResponse::problem(409,
                                     QStringLiteral("No joined relay, or the file cannot be read"));
      }
      // 202 means the transfer was accepted, not that the file has arrived.
      return HttpResponse::json(202, QByteArray());
    }
    return HttpResponse::problem(404, QStringLiteral("Not found"));
  }
  // Needs no body: the id is in the path, and whatever body came with the request is not looked
  // at. A session of the host is ended first by removeHost().
  if (parts.size() == 3 && parts[1] == QLatin1String("hosts")) {
    if (request.method != "DELETE") return methodNotAllowed();
    return removeHost(parts[2]) ? noContent()
                                : HttpResponse::problem(404, QStringLiteral("No such host"));
  }
  // Reached by paths that fit no route, such as a known name with the wrong number of parts.
  return HttpResponse::problem(404, QStringLiteral("Not found"));
}

}  // namespace qv::devserver
