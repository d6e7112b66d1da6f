// Pictures as frame regions bring them: the first four bytes are the size the region states
// (width, height, little-endian 16 bits each), the rest the compressed picture, read as each
// frame codec names it. A picture comes out only at exactly that size, never beyond the largest
// one, and never by a crash.
#include <QCoreApplication>

#include <cstddef>
#include <cstdint>

#include "features/session/picture_decoder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static int argc = 1;
  static char name[] = "fuzz_picture";
  static char* argv[] = {name, nullptr};
  static QCoreApplication* app = new QCoreApplication(argc, argv);  // finds the image format plugins
  (void)app;
  // The readers' complaints about broken input would cost more than the decoding.
  static const bool quiet = (qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString&) {}), true);
  (void)quiet;
  if (size < 4) return 0;
  const QSize expected(data[0] | data[1] << 8, data[2] | data[3] << 8);
  const QByteArrayView bytes(reinterpret_cast<const char*>(data + 4), static_cast<qsizetype>(size - 4));
  for (const qv::FrameCodec codec : {qv::FrameCodec::raw, qv::FrameCodec::webp, qv::FrameCodec::h264, qv::FrameCodec::jpeg}) {
    const QImage exact = qv::decodePicture(codec, bytes, expected);
    if (!exact.isNull() && exact.size() != expected) __builtin_trap();
    const QImage any = qv::decodePicture(codec, bytes);
    if (!any.isNull() && !qv::pictureSizeAllowed(any.width(), any.height())) __builtin_trap();
    (void)qv::pictureSize(codec, bytes);
  }
  return 0;
}
