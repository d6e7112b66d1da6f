#pragma once

#include <QByteArray>
#include <QString>

#include <cstdint>

namespace qv {

enum class FileMessageType { offer = 0, chunk = 1, complete = 2, cancel = 3 };

enum class FileDirection { toHost = 0, toClient = 1 };

// Immutable; build with the four named constructors.
class FileMessage {
 public:
  static FileMessage offer(FileDirection direction, const QString& fileName, int64_t fileSize,
                           const QString& transferId);
  static FileMessage chunk(const QString& transferId, uint32_t seq, const QByteArray& data);
  static FileMessage complete(const QString& transferId);
  static FileMessage cancel(const QString& transferId);

  FileMessageType type() const { return _type; }
  const QString& transferId() const { return _transferId; }
  const QString& fileName() const { return _fileName; }
  int64_t fileSize() const { return _fileSize; }
  FileDirection direction() const { return _direction; }
  uint32_t seq() const { return _seq; }
  const QByteArray& data() const { return _data; }

  bool operator==(const FileMessage&) const = default;

 private:
  FileMessage(FileMessageType type, const QString& transferId) : _type(type), _transferId(transferId) {}

  FileMessageType _type;
  QString _transferId;
  QString _fileName;
  int64_t _fileSize = 0;
  FileDirection _direction = FileDirection::toHost;
  uint32_t _seq = 0;
  QByteArray _data;
};

class FileTransferCodec {
 public:
  // Throws RangeError when a text or a chunk does not fit its length field.
  static QByteArray encode(const FileMessage& message);
  // Throws RangeError for a short input or an unknown type/direction, FormatError for bad UTF-8.
  static FileMessage decode(QByteArrayView bytes);
};

}  // namespace qv
