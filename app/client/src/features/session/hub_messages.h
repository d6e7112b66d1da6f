#pragma once

#include <QList>

#include <cstdint>
#include <optional>

#include "models/host_info.h"
#include "models/json_read.h"

namespace qv {

// What the session server's messages carry, read within their bounds: a message that does not
// fit gives nothing, never an error. A message's payload is its first argument.

// The payload when it is a JSON object.
const Json* payloadMap(const Json& arguments);
// The hosts of a host list; nothing when the message holds no list. A malformed host is left
// out (and logged), so it cannot hide the others.
std::optional<QList<HostInfo>> hostListOf(const Json& arguments);
// The monitor count of a monitor report, 0..`max`; nothing when it is missing or out of bounds
// (logged: no machine has that many, and each is an entry of the monitor menu).
std::optional<int64_t> monitorCountOf(const Json& arguments, int64_t max);

}  // namespace qv
