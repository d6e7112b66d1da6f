#pragma once

#include <QByteArray>
#include <QString>

namespace qv {

enum class ClipboardContentType { text = 0 };

struct ClipboardData {
  ClipboardContentType type = ClipboardContentType::text;
  QString text;

  bool operator==(const ClipboardData&) const = default;
};

class ClipboardCodec {
 public:
  static QByteArray encode(const ClipboardData& data);
  // Throws RangeError for an unknown content type; malformed UTF-8 becomes U+FFFD.
  static ClipboardData decode(QByteArrayView bytes);
};

}  // namespace qv
