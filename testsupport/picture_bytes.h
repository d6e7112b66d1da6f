#pragma once
// Compressed pictures built for tests (Qt GUI; the protocol tests stay without it).

#include <QBuffer>
#include <QByteArray>
#include <QColor>
#include <QImage>

namespace qv::test {

// A JPEG picture of one colour.
inline QByteArray jpeg(int width, int height, QColor colour) {
  QImage image(width, height, QImage::Format_RGB32);
  image.fill(colour);
  QByteArray out;
  QBuffer buffer(&out);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "JPEG", 80);
  return out;
}

}  // namespace qv::test
