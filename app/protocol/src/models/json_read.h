#pragma once

#include <QString>

#include <cmath>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "codecs/codec_errors.h"

namespace qv {

using Json = nlohmann::ordered_json;

// Readers shared by the hub records: a missing key and null are the same thing; a present value
// of the wrong type fails the whole record with a TypeError.
namespace json_read {

inline void requireObject(const Json& value, const char* record) {
  if (!value.is_object()) {
    throw TypeError(std::string(record) + ": expected a map");
  }
}

inline const Json* member(const Json& map, const char* key) {
  const auto it = map.find(key);
  if (it == map.end() || it->is_null()) {
    return nullptr;
  }
  return &*it;
}

[[noreturn]] inline void wrongType(const char* key, const char* expected) {
  throw TypeError(std::string("\"") + key + "\": expected " + expected);
}

inline QString toText(const Json& value, const char* key) {
  if (!value.is_string()) {
    wrongType(key, "text");
  }
  return QString::fromStdString(value.get_ref<const std::string&>());
}

// An integer, or a real truncated toward zero.
inline int64_t toNumber(const Json& value, const char* key) {
  if (value.is_number_integer() && !value.is_number_unsigned()) {
    return value.get<int64_t>();
  }
  if (value.is_number_unsigned()) {
    const auto u = value.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      wrongType(key, "a number within 64 bits");
    }
    return static_cast<int64_t>(u);
  }
  if (value.is_number_float()) {
    const double d = std::trunc(value.get<double>());
    // Reals beyond the 64-bit range have no integer value; converting them is undefined.
    if (!std::isfinite(d) || d < -9223372036854775808.0 || d >= 9223372036854775808.0) {
      wrongType(key, "a number within 64 bits");
    }
    return static_cast<int64_t>(d);
  }
  wrongType(key, "a number");
}

inline QString requiredText(const Json& map, const char* key) {
  const Json* v = member(map, key);
  if (!v) {
    wrongType(key, "text (required)");
  }
  return toText(*v, key);
}

inline std::optional<QString> optionalText(const Json& map, const char* key) {
  const Json* v = member(map, key);
  return v ? std::optional<QString>(toText(*v, key)) : std::nullopt;
}

// The lenient readers, for events whose other members do not matter: a text when the value (or
// the key of a map) holds one, nothing for anything else (missing, null, another type, no map).
// They never throw.
inline std::optional<QString> textIfString(const Json& value) {
  if (!value.is_string()) {
    return std::nullopt;
  }
  return QString::fromStdString(value.get_ref<const std::string&>());
}

inline std::optional<QString> textIfString(const Json& map, const char* key) {
  if (!map.is_object()) {
    return std::nullopt;
  }
  const auto it = map.find(key);
  return it == map.end() ? std::nullopt : textIfString(*it);
}

inline int64_t requiredNumber(const Json& map, const char* key) {
  const Json* v = member(map, key);
  if (!v) {
    wrongType(key, "a number (required)");
  }
  return toNumber(*v, key);
}

inline std::optional<int64_t> optionalNumber(const Json& map, const char* key) {
  const Json* v = member(map, key);
  return v ? std::optional<int64_t>(toNumber(*v, key)) : std::nullopt;
}

inline bool optionalBool(const Json& map, const char* key, bool fallback) {
  const Json* v = member(map, key);
  if (!v) {
    return fallback;
  }
  if (!v->is_boolean()) {
    wrongType(key, "a boolean");
  }
  return v->get<bool>();
}

inline Json textOrNull(const std::optional<QString>& value) {
  return value ? Json(value->toStdString()) : Json(nullptr);
}

}  // namespace json_read
}  // namespace qv
