#include "common/base64.h"

#include <array>
#include <cstdint>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define QV_BASE64_AVX2 1
#endif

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

#ifdef QV_BASE64_AVX2
// 32 characters of the standard alphabet to 24 bytes at a time, as long as at least 44 characters
// are left (so the 32-byte store never passes the output's end). Stops at the first
// block holding anything else (padding, the URL-safe letters, garbage), which the table-driven
// loop then reads. Returns the characters consumed; the bytes written are 3/4 of that.
__attribute__((target("avx2"))) size_t decodeBlocksAvx2(const uint8_t* src, size_t length, uint8_t* dst) {
  // Validity by nibble: a character is bad when the bit sets of its low and high nibble meet.
  const __m256i lowBits = _mm256_setr_epi8(0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x13, 0x1A,
                                           0x1B, 0x1B, 0x1B, 0x1A, 0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11,
                                           0x11, 0x11, 0x13, 0x1A, 0x1B, 0x1B, 0x1B, 0x1A);
  const __m256i highBits = _mm256_setr_epi8(0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10, 0x10, 0x10,
                                            0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08,
                                            0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10);
  // What to add to a character to get its value, by high nibble ('/' takes the slot below '+').
  const __m256i shift = _mm256_setr_epi8(0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0, 0, 16, 19, 4, -65,
                                         -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0);
  const __m256i slash = _mm256_set1_epi8(0x2F);
  // Four 6-bit values to one 24-bit group, then the groups packed to the front of each half.
  const __m256i pairs = _mm256_set1_epi32(0x01400140);
  const __m256i quads = _mm256_set1_epi32(0x00011000);
  const __m256i order = _mm256_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1, 2, 1, 0, 6, 5, 4,
                                         10, 9, 8, 14, 13, 12, -1, -1, -1, -1);
  const __m256i halves = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 7, 7);
  constexpr size_t kStop = 32 + 12;  // 12 characters more decode to the 8 bytes stored past the block
  size_t done = 0;
  while (length - done >= kStop) {
    const __m256i text = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + done));
    const __m256i high = _mm256_and_si256(_mm256_srli_epi32(text, 4), slash);
    const __m256i low = _mm256_and_si256(text, slash);
    const __m256i bad = _mm256_and_si256(_mm256_shuffle_epi8(lowBits, low), _mm256_shuffle_epi8(highBits, high));
    if (!_mm256_testz_si256(bad, bad)) {
      break;
    }
    const __m256i isSlash = _mm256_cmpeq_epi8(text, slash);
    const __m256i values = _mm256_add_epi8(text, _mm256_shuffle_epi8(shift, _mm256_add_epi8(isSlash, high)));
    const __m256i merged = _mm256_madd_epi16(_mm256_maddubs_epi16(values, pairs), quads);
    const __m256i packed = _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(merged, order), halves);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + done / 4 * 3), packed);
    done += 32;
  }
  return done;
}

bool haveAvx2() {
  static const bool have = __builtin_cpu_supports("avx2");
  return have;
}
#endif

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

  size_t i = 0;
#ifdef QV_BASE64_AVX2
  if (haveAvx2()) {
    const size_t consumed = decodeBlocksAvx2(src, full * 4, dst);
    i = consumed / 4;
    src += consumed;
    dst += consumed / 4 * 3;
  }
#endif
  uint8_t bad = 0;
  for (; i < full; ++i, src += 4, dst += 3) {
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
