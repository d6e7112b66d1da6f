/*
 * Converts STUN and TURN server lists and network endpoints from and to JSON. IceConfig hands each
 * TURN entry to TurnServer, so one bad entry throws and fails the whole configuration. Order and
 * duplicates are kept in both directions.
 */
#include "models/ice_config.h"

namespace qv {

using namespace json_read;

TurnServer TurnServer::fromJson(const Json& map) {
  requireObject(map, "TurnServer");
  TurnServer t;
  t.url = requiredText(map, "url");
  t.username = optionalText(map, "username");
  t.credential = optionalText(map, "credential");
  return t;
}

Json TurnServer::toJson() const {
  Json j = Json::object();
  j["url"] = url.toStdString();
  j["username"] = textOrNull(username);
  j["credential"] = textOrNull(credential);
  return j;
}

IceConfig IceConfig::fromJson(const Json& map) {
  requireObject(map, "IceConfig");
  IceConfig c;
  // A missing or null list leaves the member empty; any other non-list value throws.
  if (const Json* stun = member(map, "stunServers")) {
    if (!stun->is_array()) {
      wrongType("stunServers", "a list");
    }
    for (const Json& entry : *stun) {
      // Null counts as absent for a member but not for a list element: here it is a wrong type and
      // throws.
      c.stunServers.append(toText(entry, "stunServers"));
    }
  }
  if (const Json* turn = member(map, "turnServers")) {
    if (!turn->is_array()) {
      wrongType("turnServers", "a list");
    }
    for (const Json& entry : *turn) {
      c.turnServers.append(TurnServer::fromJson(entry));
    }
  }
  return c;
}

Json IceConfig::toJson() const {
  Json j = Json::object();
  Json stun = Json::array();
  for (const QString& s : stunServers) {
    stun.push_back(s.toStdString());
  }
  Json turn = Json::array();
  for (const TurnServer& t : turnServers) {
    turn.push_back(t.toJson());
  }
  // Both lists are written even when empty, as [] rather than null.
  j["stunServers"] = std::move(stun);
  j["turnServers"] = std::move(turn);
  return j;
}

NetEndpoint NetEndpoint::fromJson(const Json& map) {
  requireObject(map, "NetEndpoint");
  // A port such as 70000 or -1 passes through unchanged, since only the 64-bit range is checked.
  return NetEndpoint(requiredText(map, "host"), requiredNumber(map, "port"));
}

Json NetEndpoint::toJson() const {
  Json j = Json::object();
  j["host"] = host.toStdString();
  j["port"] = port;
  return j;
}

}  // namespace qv
