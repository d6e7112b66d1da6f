#pragma once

#include <exception>

namespace qv {

// The one place where errors escaping an event-loop boundary (hub handlers, socket and timer
// callbacks, detached tasks) are reported: one log line, never a secret, never a rethrow.
void reportUnhandled(const char* where, const std::exception& error) noexcept;
void reportUnhandled(const char* where, std::exception_ptr error) noexcept;

}  // namespace qv
