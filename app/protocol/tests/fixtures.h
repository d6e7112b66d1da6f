#pragma once
// Byte fixtures shared by the codec tests and the fuzzers' seed corpora.

#include <QByteArray>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace qv::fixtures {

inline QByteArray bytes(std::initializer_list<int> values) {
  QByteArray out;
  for (int v : values) {
    out.append(static_cast<char>(v));
  }
  return out;
}

inline void le16(QByteArray& out, int v) {
  out.append(static_cast<char>(v & 0xFF));
  out.append(static_cast<char>((v >> 8) & 0xFF));
}

inline void le32(QByteArray& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) {
    out.append(static_cast<char>((v >> (8 * i)) & 0xFF));
  }
}

struct Region {
  int x, y, w, h;
  QByteArray data;
};

// A frame with the given header fields and regions, lengths written truthfully.
inline QByteArray frame(int codec, bool key, int width, int height, const std::vector<Region>& regions,
                        int flagsExtra = 0) {
  QByteArray out = bytes({0x51, codec, (key ? 1 : 0) | flagsExtra, 0, 0, 0, 0, 0});
  le16(out, width);
  le16(out, height);
  le16(out, static_cast<int>(regions.size()));
  le16(out, 0);
  for (const Region& r : regions) {
    le16(out, r.x);
    le16(out, r.y);
    le16(out, r.w);
    le16(out, r.h);
    le32(out, static_cast<uint32_t>(r.data.size()));
    out.append(r.data);
  }
  return out;
}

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
