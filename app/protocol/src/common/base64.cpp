#include "common/base64.h"

#include <array>
#include <cstdint>

namespace qv {

namespace {

constexpr uint8_t kInvalid = 0x80;

constexpr std::array<uint8_t, 256> makeTable() {
  std::array<uint8_t, 256> t{};
  for (auto& v : t) v = kInvalid;
  const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (uint8_t i = 0; i < 64; ++i) t[static_cast<uint8_t>(alphabet[i])] = i;
  t[static_cast<uint8_t>('-')] = 62;
  t[static_cast<uint8_t>('_')] = 63;
  return t;
}

constexpr std::array<uint8_t, 256> kTable = makeTable();

}  // namespace

std::optional<QByteArray> decodeBase64(std::string_view text) {
  size_t length = text.size();
  size_t padding = 0;
  while (padding < 2 && length > 0 && text[length - 1] == '=') {
    --length;
    ++padding;
  }
  // With padding the whole text is a multiple of 4; a single leftover character never is valid.
  if ((padding > 0 && text.size() % 4 != 0) || length % 4 == 1) {
    return std::nullopt;
  }
  const size_t full = length / 4;
  const size_t rest = length % 4;
  QByteArray out(static_cast<qsizetype>(full * 3 + (rest ? rest - 1 : 0)), Qt::Uninitialized);
  auto* dst = reinterpret_cast<uint8_t*>(out.data());
  const auto* src = reinterpret_cast<const uint8_t*>(text.data());

  uint8_t bad = 0;
  for (size_t i = 0; i < full; ++i, src += 4, dst += 3) {
    const uint8_t a = kTable[src[0]], b = kTable[src[1]], c = kTable[src[2]], d = kTable[src[3]];
    bad |= a | b | c | d;
    const uint32_t v = (uint32_t(a) << 18) | (uint32_t(b) << 12) | (uint32_t(c) << 6) | d;
    dst[0] = static_cast<uint8_t>(v >> 16);
    dst[1] = static_cast<uint8_t>(v >> 8);
    dst[2] = static_cast<uint8_t>(v);
  }
  if (rest >= 2) {
    const uint8_t a = kTable[src[0]], b = kTable[src[1]];
    const uint8_t c = rest == 3 ? kTable[src[2]] : 0;
    bad |= a | b | c;
    dst[0] = static_cast<uint8_t>((a << 2) | (b >> 4));
    if (rest == 3) {
      dst[1] = static_cast<uint8_t>((b << 4) | (c >> 2));
    }
  }
  if (bad & kInvalid) {
    return std::nullopt;
  }
  return out;
}

}  // namespace qv
