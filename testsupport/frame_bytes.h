#pragma once
// Screen frames as bytes, built by hand for tests and benchmarks: magic 0x51, codec, flags
// (bit 0 key frame), five zero bytes, width, height, region count, a zero word, then per region
// x, y, width, height and a length-prefixed picture, all little-endian.

#include <QByteArray>

#include <cstdint>
#include <vector>

namespace qv::test {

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
  QByteArray out;
  out.append(static_cast<char>(0x51));
  out.append(static_cast<char>(codec));
  out.append(static_cast<char>((key ? 1 : 0) | flagsExtra));
  out.append(QByteArray(5, '\0'));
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

}  // namespace qv::test
