// Incoming hub messages as the connection reads them: split at the record separator, each piece
// through the quick path for single-argument invocations or the general reader. Where the quick
// path takes a piece, the general reader must read the same target and argument from it.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "signalr/hub_record_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view all(reinterpret_cast<const char*>(data), size);
  for (size_t start = 0; start < all.size();) {
    size_t end = all.find('\x1e', start);
    if (end == std::string_view::npos) end = all.size();
    const std::string_view piece = all.substr(start, end - start);
    start = end + 1;
    if (piece.empty()) continue;
    std::string_view target;
    std::string_view argument;
    const bool quick = qv::quickHubInvocation(piece, target, argument);
    try {
      const qv::Json record = qv::parseHubRecord(piece);
      (void)record.dump();  // every later walk stays within the nesting bound
      if (quick) {
        const qv::Json& arguments = record.at("arguments");
        if (record.at("target").get<std::string>() != target || arguments.size() != 1 ||
            arguments[0].get<std::string>() != argument) {
          __builtin_trap();
        }
      }
    } catch (const std::exception&) {
      // Malformed or too deep: the general reader refuses. The quick path only takes pieces whose
      // text it can prove plain; an invalid UTF-8 argument is the one thing it lets through.
      if (quick && QByteArrayView(argument.data(), static_cast<qsizetype>(argument.size())).isValidUtf8() &&
          QByteArrayView(target.data(), static_cast<qsizetype>(target.size())).isValidUtf8()) {
        bool control = false;
        for (const char c : std::string(target) + std::string(argument)) control |= static_cast<unsigned char>(c) < 0x20;
        if (!control) __builtin_trap();
      }
    }
  }
  return 0;
}
