#pragma once

#include <QByteArrayView>
#include <QImage>

#include <QCoroTask>

#include <optional>

#include "codecs/frame_codec.h"

namespace qv {

// Decodes one compressed picture (JPEG through libjpeg-turbo, anything else through Qt's image
// readers). Safe to call from any thread; never throws: undecodable data gives a null image.
QImage decodePicture(QByteArrayView bytes);

// The same on Qt's global thread pool, awaited; the region shares its frame's bytes, no copy.
QCoro::Task<std::optional<QImage>> decodePictureAsync(const DirtyRegion& region);

}  // namespace qv
