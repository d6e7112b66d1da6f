/*
 * Reads hub message arguments into checked values: each reader first finds the payload, then tests
 * its JSON type before using it, so a missing or mistyped one yields null or nullopt.
 */
#include "features/session/hub_messages.h"

#include <QtGlobal>

#include <cmath>

#include "common/report_unhandled.h"

namespace qv {

namespace {

const Json* payloadOf(const Json& arguments) {
  return arguments.is_array() && !arguments.empty() ? &arguments[0] : nullptr;
}

}  // namespace

// The result points into `arguments` and is valid only as long as that is.
const Json* payloadMap(const Json& arguments) {
  const Json* payload = payloadOf(arguments);
  return payload && payload->is_object() ? payload : nullptr;
}

// An empty array gives an empty list, not nullopt.
std::optional<QList<HostInfo>> hostListOf(const Json& arguments) {
  const Json* payload = payloadOf(arguments);
  if (!payload || !payload->is_array()) {
    return std::nullopt;
  }
  QList<HostInfo> hosts;
  for (const Json& element : *payload) {
    if (!element.is_object()) {
      continue;
    }
    try {
      hosts.append(HostInfo::fromJson(element));
    } catch (const TypeError& e) {
      reportUnhandled("host list entry", e);
    }
  }
  return hosts;
}

std::optional<int64_t> monitorCountOf(const Json& arguments, int64_t max) {
  const Json* map = payloadMap(arguments);
  if (!map) {
    return std::nullopt;
  }
  const auto count = map->find("count");
  if (count == map->end() || !count->is_number()) {
    return std::nullopt;
  }
  // Fractions are cut toward zero before the range check: 2.9 counts as 2, and -0.5 passes as 0.
  const double value = std::trunc(count->get<double>());
  // Checked while still a double, since casting a non-finite or out-of-range value to int64_t is
  // undefined.
  if (!std::isfinite(value) || value < 0 || value > static_cast<double>(max)) {
    qWarning("MonitorsAvailable with %g monitors ignored: at most %lld", value, static_cast<long long>(max));
    return std::nullopt;
  }
  return static_cast<int64_t>(value);
}

}  // namespace qv
