/*
 * Converts a host record from and to JSON. Reading throws when the value is no object, a required
 * text is missing or a member has the wrong type; unknown keys are ignored.
 */
#include "models/host_info.h"

namespace qv {

using namespace json_read;

HostInfo HostInfo::fromJson(const Json& map) {
  requireObject(map, "HostInfo");
  HostInfo h;
  h.deviceId = requiredText(map, "deviceId");
  h.customerCode = requiredText(map, "customerCode");
  h.companyName = optionalText(map, "companyName");
  h.windowsVersion = optionalText(map, "windowsVersion");
  h.isWaitingForAccess = optionalBool(map, "isWaitingForAccess", false);
  h.activeSessionCode = optionalText(map, "activeSessionCode");
  return h;
}

Json HostInfo::toJson() const {
  Json j = Json::object();
  j["deviceId"] = deviceId.toStdString();
  j["customerCode"] = customerCode.toStdString();
  // An absent optional is written as null, which fromJson reads back as absent, so a round trip
  // keeps it.
  j["companyName"] = textOrNull(companyName);
  j["windowsVersion"] = textOrNull(windowsVersion);
  j["isWaitingForAccess"] = isWaitingForAccess;
  j["activeSessionCode"] = textOrNull(activeSessionCode);
  return j;
}

}  // namespace qv
