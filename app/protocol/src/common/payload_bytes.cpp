#include "common/payload_bytes.h"

#include "common/base64.h"

namespace qv {

std::optional<QByteArray> payloadToBytes(const Json& payload) {
  if (payload.is_binary()) {
    const auto& bin = payload.get_binary();
    return QByteArray(reinterpret_cast<const char*>(bin.data()), static_cast<qsizetype>(bin.size()));
  }
  if (payload.is_string()) {
    return decodeBase64(payload.get_ref<const std::string&>());
  }
  if (payload.is_array()) {
    QByteArray out(static_cast<qsizetype>(payload.size()), Qt::Uninitialized);
    qsizetype i = 0;
    for (const Json& v : payload) {
      if (!v.is_number_integer()) {
        return std::nullopt;
      }
      // Other clients send signed bytes or plain numbers; only the low 8 bits are the byte.
      out[i++] = static_cast<char>(v.get<int64_t>() & 0xFF);
    }
    return out;
  }
  return std::nullopt;
}

}  // namespace qv
