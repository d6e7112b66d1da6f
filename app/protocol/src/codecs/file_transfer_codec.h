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

  FileMessageType type() const { return type_; }
  const QString& transferId() const { return transferId_; }
  const QString& fileName() const { return fileName_; }
  int64_t fileSize() const { return fileSize_; }
  FileDirection direction() const { return direction_; }
  uint32_t seq() const { return seq_; }
  const QByteArray& data() const { return data_; }

  bool operator==(const FileMessage&) const = default;

 private:
  FileMessage(FileMessageType type, const QString& transferId) : type_(type), transferId_(transferId) {}

  FileMessageType type_;
  QString transferId_;
  QString fileName_;
  int64_t fileSize_ = 0;
  FileDirection direction_ = FileDirection::toHost;
  uint32_t seq_ = 0;
  QByteArray data_;
};

class FileTransferCodec {
 public:
  // Throws RangeError when a text or a chunk does not fit its length field.
  static QByteArray encode(const FileMessage& message);
  // Throws RangeError for a short input or an unknown type/direction, FormatError for bad UTF-8.
  static FileMessage decode(QByteArrayView bytes);
};

}  // namespace qv
