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
// quadratic in a hostile object's key count, and its lexer handles every byte several times; this
// reader looks at each byte once and finds repeated keys by a seeded hash (the last value of a
// repeated key wins, in its first place, as with the general parser). It accepts the same texts
// as the general parser, except that it never takes a zero byte for the end of the text.
// Throws on malformed JSON and on nesting deeper than kMaxHubRecordDepth.
Json parseHubRecord(std::string_view text);

// Screen frames and file chunks arrive as one invocation with a single Base64 text argument,
// half a megabyte at times. Recognising exactly that shape, with no escapes inside, skips the
// general parser, which costs more than decoding the picture. True when `piece` has that shape;
// `target` and `argument` then view into it. Anything else goes to parseHubRecord.
bool quickHubInvocation(std::string_view piece, std::string_view& target, std::string_view& argument);

}  // namespace qv
