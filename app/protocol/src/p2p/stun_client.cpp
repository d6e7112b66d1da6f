/*
 * Asks a STUN server which public address it sees for a UDP socket, by building the request
 * datagram and reading the address from the reply. Nothing is kept between calls, so the caller
 * sends, receives and matches replies to requests. A reply must pass the size, type and cookie
 * checks before its attributes are walked for the first IPv4 address.
 */
#include "p2p/stun_client.h"

#include <QString>

#include <array>
#include <cstdint>

#include "codecs/codec_errors.h"

namespace qv {

namespace {

constexpr std::array<uint8_t, 4> kCookie = {0x21, 0x12, 0xA4, 0x42};
constexpr uint16_t kBindingRequest = 0x0001;
constexpr uint16_t kBindingSuccess = 0x0101;
constexpr uint16_t kMappedAddress = 0x0001;
constexpr uint16_t kXorMappedAddress = 0x0020;
constexpr uint8_t kFamilyIPv4 = 1;

uint8_t byteAt(QByteArrayView b, qsizetype i) { return static_cast<uint8_t>(b[i]); }

uint16_t be16(QByteArrayView b, qsizetype i) {
  return static_cast<uint16_t>((byteAt(b, i) << 8) | byteAt(b, i + 1));
}

bool hasCookie(QByteArrayView b) {
  for (int i = 0; i < 4; ++i) {
    if (byteAt(b, 4 + i) != kCookie[i]) {
      return false;
    }
  }
  return true;
}

}  // namespace

QByteArray StunClient::_buildBindingRequest(QByteArrayView transactionId) {
  if (transactionId.size() < 12) {
    throw RangeError("STUN transaction id needs 12 bytes");
  }
  // The zero fill also sets bytes 2 and 3, the length field: the request carries no attributes.
  QByteArray out(kRequestSize, '\0');
  out[0] = static_cast<char>(kBindingRequest >> 8);
  out[1] = static_cast<char>(kBindingRequest & 0xFF);
  for (int i = 0; i < 4; ++i) {
    out[4 + i] = static_cast<char>(kCookie[i]);
  }
  for (int i = 0; i < 12; ++i) {
    out[8 + i] = transactionId[i];
  }
  return out;
}

bool StunClient::looksLikeStun(QByteArrayView bytes) {
  return bytes.size() >= kRequestSize && hasCookie(bytes);
}

std::optional<NetEndpoint> StunClient::parseBindingResponse(QByteArrayView bytes) {
  return _parseResponse(bytes);
}

std::optional<NetEndpoint> StunClient::_parseResponse(QByteArrayView bytes) {
  if (bytes.size() < kRequestSize || be16(bytes, 0) != kBindingSuccess || !hasCookie(bytes)) {
    return std::nullopt;
  }
  qsizetype at = kRequestSize;
  // Each attribute starts with a 4-byte header, type then value length; fewer bytes left than that
  // end the walk.
  while (bytes.size() - at >= 4) {
    const uint16_t type = be16(bytes, at);
    const qsizetype length = be16(bytes, at + 2);
    const qsizetype end = at + 4 + length;
    if (end > bytes.size()) {
      return std::nullopt;
    }
    // An IPv4 address value needs 8 bytes; a shorter one is passed over like any other.
    const bool isAddress = type == kXorMappedAddress || type == kMappedAddress;
    if (isAddress && length >= 8 && byteAt(bytes, at + 5) == kFamilyIPv4) {
      uint16_t port = be16(bytes, at + 6);
      std::array<uint8_t, 4> ip{};
      for (int i = 0; i < 4; ++i) {
        ip[i] = byteAt(bytes, at + 8 + i);
      }
      if (type == kXorMappedAddress) {
        // The port is XORed with the first two cookie bytes: 0x3326 on the wire gives 0x1234.
        port ^= 0x2112;
        for (int i = 0; i < 4; ++i) {
          ip[i] ^= kCookie[i];
        }
      }
      return NetEndpoint(QStringLiteral("%1.%2.%3.%4").arg(ip[0]).arg(ip[1]).arg(ip[2]).arg(ip[3]),
                         port);
    }
    // Values are padded to a multiple of 4: a length of 5 skips 3 more bytes, a length of 8 none.
    // Padding cut off at the end puts at past the size, and the signed difference then ends the
    // loop.
    at = end + (4 - length % 4) % 4;
  }
  return std::nullopt;
}

}  // namespace qv
