#pragma once

#include <QByteArray>
#include <QByteArrayView>

#include <optional>

#include "models/ice_config.h"

namespace qv {

// The classic STUN Binding exchange over UDP, as pure functions over datagrams.
class StunClient {
 public:
  static constexpr int kRequestSize = 20;

  // Throws RangeError when fewer than 12 transaction-id bytes are given.
  static QByteArray _buildBindingRequest(QByteArrayView transactionId);  // NOLINT(readability-identifier-naming): the protocol's name
  static bool looksLikeStun(QByteArrayView bytes);
  // Never throws: anything malformed or unexpected gives no endpoint.
  static std::optional<NetEndpoint> parseBindingResponse(QByteArrayView bytes);

 private:
  static std::optional<NetEndpoint> _parseResponse(QByteArrayView bytes);
};

}  // namespace qv
