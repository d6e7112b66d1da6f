// Incoming hub messages as the connection reads them: split at the record separator, each piece
// through the quick path for single-argument invocations or the general reader. Where the quick
// path takes a piece, the general reader must read the same target and argument from it. The
// general reader must agree with the JSON library's own parser: the same value from the same text,
// the same refusals, and more only beyond its nesting bound or after a zero byte.
#include <cstddef>
#include <cstdint>
#include <optional>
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
    std::optional<std::string> library;
    try {
      library = qv::Json::parse(piece).dump();
    } catch (const std::exception&) {
    }
    std::optional<std::string> ours;
    bool tooDeep = false;
    try {
      ours = qv::parseHubRecord(piece).dump();
    } catch (const std::exception& e) {
      tooDeep = std::string_view(e.what()).find("nested deeper") != std::string_view::npos;
    }
    // The library takes a zero byte for the end of the text; the reader refuses what follows.
    const bool zero = piece.find('\0') != std::string_view::npos;
    if (ours ? ours != library : (library && !tooDeep && !zero)) __builtin_trap();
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
