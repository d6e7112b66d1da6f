#pragma once

#include <QByteArray>

#include <optional>
#include <string_view>

namespace qv {

// Strict, table-driven Base64 decoding (standard or URL-safe alphabet, padding optional). Frames
// cross the relay as half-megabyte texts, where QByteArray::fromBase64 is many times slower and
// accepts garbage. Anything that is not Base64 gives nothing.
std::optional<QByteArray> decodeBase64(std::string_view text);

}  // namespace qv
