// Any bytes as the start of a request: the reader answers with a verdict, never a crash.
#include <cstddef>
#include <cstdint>

#include "http_message.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const QByteArray bytes(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
  const qv::devserver::ParsedHead parsed = qv::devserver::parseRequestHead(bytes);
  if (parsed.result == qv::devserver::HeadParse::complete) {
    const auto& request = parsed.request;
    (void)request.queryValue("access_token");
    (void)request.wantsKeepAlive();
    (void)request.isWebSocketUpgrade();
    if (parsed.headLength <= 0 || parsed.headLength > bytes.size()) __builtin_trap();
  }
  return 0;
}
