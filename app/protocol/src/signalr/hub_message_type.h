#pragma once

namespace qv {

// The "type" member of a record in the JSON hub protocol.
enum class HubMessageType : int {
  invocation = 1,
  streamItem = 2,
  completion = 3,
  streamInvocation = 4,
  cancelInvocation = 5,
  ping = 6,
  close = 7,
};

// The number a record carries for `type`.
constexpr int wireValue(HubMessageType type) { return static_cast<int>(type); }

}  // namespace qv
