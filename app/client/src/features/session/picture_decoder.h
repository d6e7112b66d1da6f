#pragma once

#include <QByteArrayView>
#include <QImage>
#include <QRegion>
#include <QSize>
#include <QThreadPool>

#include <cstdint>

#include "codecs/frame_codec.h"

namespace qv {

// The largest screen the console shows, per side and in pixels. Four 4K monitors side by side
// (15360 x 2160) and one 8K screen (7680 x 4320) fit; a picture beyond it is a broken or hostile
// header, and 8192 x 8192 RGBA already takes 256 MiB.
inline constexpr int kMaxPictureSide = 16384;
inline constexpr int64_t kMaxPicturePixels = int64_t{8192} * 8192;

// True for a size the console agrees to hold as one picture (0 by 0 included: nothing to hold).
bool pictureSizeAllowed(int64_t width, int64_t height);

// Each region is read with the reader of the codec its frame names and no other: `jpeg` through
// libjpeg-turbo, `webp` through Qt's WebP reader, `raw` as PNG (the lossless format of the
// toolkit's readers); `h264` is no picture here. Bytes of any other format give no picture
// whatever they hold: guessing the format from the content would open every image reader
// installed (XPM, TIFF, ICO, ...) to whoever sends frames.

// The size a region's picture states in its header, read without decoding it; an invalid size
// when the codec's reader cannot read the header.
QSize pictureSize(FrameCodec codec, QByteArrayView bytes);

// Decodes only a picture whose header states a size within `expected` (which must be an allowed
// size), and stretches a smaller one to `expected`: a larger one is refused before its pixels are
// allocated and gives a null image, so memory stays bounded by `expected`.
QImage decodePicture(FrameCodec codec, QByteArrayView bytes, QSize expected);

// Whether a picture of `size` may fill a place of `place`: not empty, and no larger either way.
bool pictureFits(QSize size, QSize place);
// `picture` stretched smoothly to `place` (itself when it is that size already); null when it
// does not fit there.
QImage fittedPicture(QImage picture, QSize place);

// Decodes one picture whose header states an allowed size. Safe to call from any thread; never
// throws: undecodable or oversized data gives a null image.
QImage decodePicture(FrameCodec codec, QByteArrayView bytes);

// A Format_RGB32 picture of an allowed size whose pixels are uninitialised, over a buffer that
// goes back for reuse when the picture goes (fresh pages for every whole screen would fault);
// null when the size is not allowed or memory is short. Any thread.
QImage recycledPicture(int width, int height);

// Frees the pixel buffers kept for reuse (the pictures still shown keep theirs).
void releaseSparePictureBuffers();

// Where two pictures of one size and format differ, as rectangles of their pixels (bands of
// rows, each from its first to its last differing bytes).
QRegion pictureDifferences(const QImage& before, const QImage& after);

// The pool that decodes the remote screen's pictures, a thread per core; its threads stay and
// keep their decompressors and buffers warm.
QThreadPool* pictureDecodingPool();

}  // namespace qv
