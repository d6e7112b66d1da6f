/*
 * Runs both STUN checks on the same bytes, parsing whatever looksLikeStun answers, and traps on a
 * port outside 0 to 65535.
 */
#include <cstddef>
#include <cstdint>

#include "p2p/stun_client.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const QByteArrayView bytes(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
  (void)qv::StunClient::looksLikeStun(bytes);
  const auto endpoint = qv::StunClient::parseBindingResponse(bytes);  // never throws
  if (endpoint && (endpoint->port < 0 || endpoint->port > 65535)) __builtin_trap();
  return 0;
}
