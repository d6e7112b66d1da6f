/*
 * Parses arbitrary bytes as JSON once and offers the value to five record readers in turn; a
 * TypeError from one doesn't stop the next.
 */
#include <cstddef>
#include <cstdint>

#include "codecs/codec_errors.h"
#include "models/chat_message.h"
#include "models/host_info.h"
#include "models/ice_config.h"

namespace {
template <typename Record>
void readRecord(const qv::Json& json) {
  try {
    const Record r = Record::fromJson(json);
    // Records without a toJson() are only read; the round trip is compiled in just for those that
    // have one.
    if constexpr (requires { r.toJson(); }) {
      if (!(Record::fromJson(r.toJson()) == r)) __builtin_trap();
    }
  } catch (const qv::TypeError&) {
  }
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const qv::Json json = qv::Json::parse(data, data + size, nullptr, /*allow_exceptions=*/false);
  if (json.is_discarded()) {
    return 0;
  }
  readRecord<qv::HostInfo>(json);
  readRecord<qv::ChatMessage>(json);
  readRecord<qv::IceConfig>(json);
  readRecord<qv::TurnServer>(json);
  readRecord<qv::NetEndpoint>(json);
  return 0;
}
