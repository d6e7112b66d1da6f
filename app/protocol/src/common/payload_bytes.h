#pragma once

#include <QByteArray>

#include <optional>

#include "models/json_read.h"

namespace qv {

// A byte array as a hub peer sends it: a binary value as is, a list of integers by their low
// 8 bits, a text as Base64. Anything else, a list with a non-integer or a text that is not Base64
// gives nothing.
std::optional<QByteArray> payloadToBytes(const Json& payload);

}  // namespace qv
