// The admin endpoint that tests and demos drive, loopback peers only. Server's thread.
#include "dev_server.h"

#include "models/json_read.h"
#include "simulated_host.h"

namespace qv::devserver {

// Test and demo controls. Only for processes on this machine: a server told to listen on a
// public address must not let the network end sessions or add hosts.
HttpResponse DevServer::_admin(const HttpRequest& request) {
  if (!request.peer.isLoopback()) return HttpResponse::problem(403, QStringLiteral("Forbidden"));
  const QStringList parts =
      request.path.split(QLatin1Char('/'), Qt::SkipEmptyParts);  // "admin", ...
  auto noContent = [] { return HttpResponse::json(204, QByteArray()); };
  auto methodNotAllowed = [] {
    return HttpResponse::problem(405, QStringLiteral("Method not allowed"));
  };

  if (parts.size() == 2 && parts[1] == QLatin1String("state")) {
    if (request.method != "GET") return methodNotAllowed();
    Json state;
    state["hosts"] = Json::array();
    for (const auto& info : hostList()) state["hosts"].push_back(info.toJson());
    state["sessions"] = Json::array();
    for (const auto& session : std::as_const(_sessions)) {
      Json entry;
      entry["sessionCode"] = session.code.toStdString();
      entry["deviceId"] = session.deviceId.toStdString();
      entry["operatorId"] = session.operatorId;
      if (const SimulatedHost* simulated = host(session.deviceId)) {
        entry["quality"] = simulated->quality().toStdString();
        entry["framesSent"] = simulated->framesSent();
        entry["keyFramesSent"] = simulated->keyFramesSent();
        entry["lastFrameCodec"] = simulated->lastFrameCodec().toStdString();
      }
      state["sessions"].push_back(entry);
    }
    return HttpResponse::json(200, state);
  }
  if (parts.size() == 4 && parts[1] == QLatin1String("sessions")) {
    if (request.method != "POST") return methodNotAllowed();
    bool done = false;
    if (parts[3] == QLatin1String("end")) {
      done = endSession(parts[2]);
    } else if (parts[3] == QLatin1String("revoke")) {
      done = revokeAccess(parts[2]);
    } else {
      return HttpResponse::problem(404, QStringLiteral("Not found"));
    }
    return done ? noContent() : HttpResponse::problem(404, QStringLiteral("No such session"));
  }
  if (parts.size() == 2 && parts[1] == QLatin1String("hosts")) {
    if (request.method != "POST") return methodNotAllowed();
    SimulatedHostSpec spec;
    try {
      const QList<SimulatedHostSpec> specs =
          parseHostSpecs(Json::array({Json::parse(request.body.toStdString())}));
      spec = specs.first();
    } catch (const std::exception& error) {
      return HttpResponse::problem(400, QString::fromUtf8(error.what()));
    }
    if (host(spec.deviceId))
      return HttpResponse::problem(409, QStringLiteral("A host with this deviceId exists"));
    addHost(spec);
    return HttpResponse::json(
        201, spec.deviceId.isEmpty() ? Json() : host(spec.deviceId)->info().toJson());
  }
  if (parts.size() == 4 && parts[1] == QLatin1String("hosts")) {
    if (request.method != "POST") return methodNotAllowed();
    SimulatedHost* simulated = host(parts[2]);
    if (!simulated) return HttpResponse::problem(404, QStringLiteral("No such host"));
    const Json body = Json::parse(request.body.toStdString(), nullptr, false);
    if (!body.is_object())
      return HttpResponse::problem(400, QStringLiteral("Expected a JSON object"));
    if (parts[3] == QLatin1String("clipboard")) {
      const auto text = json_read::textIfString(body, "text");
      if (!text) return HttpResponse::problem(400, QStringLiteral("Expected \"text\""));
      simulated->pushClipboard(*text);
      return noContent();
    }
    if (parts[3] == QLatin1String("send-file")) {
      const auto path = json_read::textIfString(body, "path");
      if (!path) return HttpResponse::problem(400, QStringLiteral("Expected \"path\""));
      int cancelAfter = -1;
      if (body.contains("cancelAfterChunks") && body["cancelAfterChunks"].is_number_integer()) {
        cancelAfter = body["cancelAfterChunks"].get<int>();
      }
      if (!simulated->sendFile(*path, cancelAfter)) {
        return HttpResponse::problem(409,
                                     QStringLiteral("No joined relay, or the file cannot be read"));
      }
      return HttpResponse::json(202, QByteArray());
    }
    return HttpResponse::problem(404, QStringLiteral("Not found"));
  }
  if (parts.size() == 3 && parts[1] == QLatin1String("hosts")) {
    if (request.method != "DELETE") return methodNotAllowed();
    return removeHost(parts[2]) ? noContent()
                                : HttpResponse::problem(404, QStringLiteral("No such host"));
  }
  return HttpResponse::problem(404, QStringLiteral("Not found"));
}

}  // namespace qv::devserver
