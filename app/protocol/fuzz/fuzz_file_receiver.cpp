// The file receiver driven by a sequence of messages into a temporary folder: each message is
// two length bytes (little-endian) and that many bytes of a file message. Whatever comes, files
// stay inside the folder, no more transfers are open than allowed, and nothing crashes.
#include <QDir>
#include <QTemporaryDir>

#include <cstddef>
#include <cstdint>
#include <stdexcept>

#include "codecs/file_transfer_codec.h"
#include "features/file_transfer/file_receiver.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static QTemporaryDir root;
  const QString folder = root.filePath(QStringLiteral("QuorvanDownloads"));
  {
    qv::FileReceiver receiver(folder);
    for (size_t at = 0; at + 2 <= size;) {
      const size_t length = data[at] | data[at + 1] << 8;
      at += 2;
      const size_t take = length < size - at ? length : size - at;
      const QByteArray bytes(reinterpret_cast<const char*>(data + at), static_cast<qsizetype>(take));
      at += take;
      try {
        receiver.handle(qv::FileTransferCodec::decode(bytes));
      } catch (const std::exception&) {
      }
      if (receiver.incoming().size() > 32) __builtin_trap();
    }
  }
  // Everything landed directly in the folder; the receiver is gone, so nothing partial is left.
  if (!QDir(root.path()).entryList(QDir::Files | QDir::Hidden | QDir::System).isEmpty()) __builtin_trap();
  QDir(folder).removeRecursively();
  return 0;
}
