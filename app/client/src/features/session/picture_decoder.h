#pragma once

#include <QByteArrayView>
#include <QImage>

namespace qv {

// Decodes one compressed picture (JPEG through libjpeg-turbo, anything else through Qt's image
// readers). Safe to call from any thread; never throws: undecodable data gives a null image.
QImage decodePicture(QByteArrayView bytes);

}  // namespace qv
