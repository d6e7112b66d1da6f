#pragma once

#include <cstddef>
#include <string_view>

#include "models/json_read.h"

namespace qv {

// Nesting the reader accepts in one hub record. The deepest record of the protocol (a host list
// entry, an ICE server list) is four levels; the limit keeps every later walk of the value
// (printing it, copying it) far from the stack's end.
inline constexpr std::size_t kMaxHubRecordDepth = 64;

// Parses one incoming hub record (a JSON text) in time linear in its size, keys in their order.
// The general parser's ordered maps look each new key up among those before it, which is
// quadratic in a hostile object's key count; here members are appended and duplicates are found
// by sorting once per object (the last value of a repeated key wins, in its first place).
// Throws on malformed JSON and on nesting deeper than kMaxHubRecordDepth.
Json parseHubRecord(std::string_view text);

}  // namespace qv
