#pragma once
// Byte fixtures shared by the codec tests and the fuzzers' seed corpora.

#include <QByteArray>

#include <initializer_list>
#include <string>
#include <vector>

#include "frame_bytes.h"

namespace qv::fixtures {

inline QByteArray bytes(std::initializer_list<int> values) {
  QByteArray out;
  for (int v : values) {
    out.append(static_cast<char>(v));
  }
  return out;
}

using test::frame;
using test::le16;
using test::le32;
using test::Region;

// STUN success response with XOR-MAPPED-ADDRESS 192.168.1.1:80.
inline QByteArray stunXorResponse() {
  QByteArray out = bytes({0x01, 0x01, 0x00, 0x0C, 0x21, 0x12, 0xA4, 0x42});
  out.append(QByteArray(12, '\x07'));
  out.append(bytes({0x00, 0x20, 0x00, 0x08, 0x00, 0x01, 0x21, 0x42, 0xE1, 0xBA, 0xA5, 0x43}));
  return out;
}

struct Named {
  std::string name;
  QByteArray bytes;
};

std::vector<Named> frameSeeds();
std::vector<Named> fileMessageSeeds();
std::vector<Named> clipboardSeeds();
std::vector<Named> stunSeeds();
std::vector<Named> jsonSeeds();

}  // namespace qv::fixtures
