#pragma once

#include <QByteArrayView>
#include <QImage>
#include <QThreadPool>

namespace qv {

// Decodes one compressed picture (JPEG through libjpeg-turbo, anything else through Qt's image
// readers). Safe to call from any thread; never throws: undecodable data gives a null image.
QImage decodePicture(QByteArrayView bytes);

// Frees the pixel buffers kept for reuse (the pictures still shown keep theirs).
void releaseSparePictureBuffers();

// The pool that decodes the remote screen's pictures, a thread per core; its threads stay and
// keep their decompressors and buffers warm.
QThreadPool* pictureDecodingPool();

}  // namespace qv
