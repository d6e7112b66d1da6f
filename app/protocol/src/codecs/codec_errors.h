#pragma once

#include <stdexcept>

namespace qv {

// Malformed content: a wrong magic, invalid text encoding.
class FormatError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A value or a read outside what the input or the enumeration allows.
class RangeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A JSON record member missing or of the wrong type.
class TypeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace qv
