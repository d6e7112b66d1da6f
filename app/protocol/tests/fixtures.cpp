/*
 * Builds named sample messages for the different decoders. Frames come from the shared frame
 * builder, file and clipboard messages mostly from the real encoders, and STUN and JSON samples
 * are written out by hand. The samples are well formed, so a reader starting from them gets past
 * the first checks.
 */
#include "fixtures.h"

#include "codecs/clipboard_codec.h"
#include "codecs/file_transfer_codec.h"

namespace qv::fixtures {

std::vector<Named> frameSeeds() {
  return {
      {"empty_key_jpeg", frame(3, true, 1920, 1080, {})},
      {"two_regions", frame(3, false, 800, 600, {{0, 0, 128, 128, "abc"}, {128, 0, 64, 64, "de"}})},
      {"h264", frame(2, true, 1280, 720, {{0, 0, 1280, 720, bytes({0, 0, 0, 1, 0x67})}})},
  };
}

std::vector<Named> fileMessageSeeds() {
  const QString id = "0f8fad5b-d9cb-469f-a165-70867728950e";
  // The offer's file size, 2^33, does not fit in 32 bits, and the 300 data bytes need both low
  // bytes of the chunk's length.
  return {
      {"offer", FileTransferCodec::encode(FileMessage::offer(FileDirection::toClient, "گزارش.pdf", 1LL << 33, id))},
      {"chunk", FileTransferCodec::encode(FileMessage::chunk(id, 1, QByteArray(300, 'x')))},
      {"complete", FileTransferCodec::encode(FileMessage::complete(id))},
      {"cancel", FileTransferCodec::encode(FileMessage::cancel(id))},
  };
}

std::vector<Named> clipboardSeeds() {
  return {{"ascii", ClipboardCodec::encode({ClipboardContentType::text, "abc"})},
          {"persian", ClipboardCodec::encode({ClipboardContentType::text, "سلام"})},
          {"empty", bytes({0})}};
}

std::vector<Named> stunSeeds() {
  // The header's length, 0x000C, counts what follows the 20 header bytes: 4 bytes of attribute
  // header and 8 of value.
  QByteArray mapped = bytes({0x01, 0x01, 0x00, 0x0C, 0x21, 0x12, 0xA4, 0x42});
  mapped.append(QByteArray(12, '\x01'));
  // A plain MAPPED-ADDRESS, not masked as in the XOR form: port 0x1F90 is 8080 and the address is
  // 10.0.0.7.
  mapped.append(bytes({0x00, 0x01, 0x00, 0x08, 0x00, 0x01, 0x1F, 0x90, 10, 0, 0, 7}));
  return {{"xor", stunXorResponse()}, {"mapped", mapped}};
}

std::vector<Named> jsonSeeds() {
  return {
      {"host", R"({"deviceId":"d1","customerCode":"C-1","companyName":"شرکت","windowsVersion":"Windows 11","isWaitingForAccess":true,"activeSessionCode":null})"},
      {"chat", R"({"sessionCode":"S1","operatorId":7.0,"username":"ali","message":"سلام","at":"2026"})"},
      {"ice", R"({"stunServers":["stun:127.0.0.1:3478"],"turnServers":[{"url":"turn:x","username":"u","credential":"c"}]})"},
      {"endpoint", R"({"host":"192.168.1.1","port":80.0})"},
  };
}

}  // namespace qv::fixtures
