/*
 * Compresses a rectangle of 32-bit pixels to JPEG through TurboJPEG. The constructor opens one
 * compressor for the object's life; encode reserves worst-case room in a scratch buffer,
 * compresses into it and appends the result to the caller's vector. Calls share both handle and
 * scratch, so one object cannot run two encodes at once.
 */
#include "jpeg_encoder.h"

#include <turbojpeg.h>

#include <algorithm>
#include <cstring>

namespace qv::native {

JpegEncoder::JpegEncoder() noexcept : _handle(tjInitCompress()) {}

JpegEncoder::~JpegEncoder() {
  if (_scratch != nullptr) tjFree(_scratch);
  if (_handle != nullptr) tjDestroy(static_cast<tjhandle>(_handle));
}

bool JpegEncoder::encode(const uint8_t* pixels, int rowBytes, int x, int y, int width,
                         int height, int quality, std::vector<uint8_t>& out) noexcept {
  if (_handle == nullptr || pixels == nullptr || width <= 0 || height <= 0) return false;
  // 4:2:0 like the system codec's default; the fourth byte of each pixel is ignored.
  const unsigned long bound = tjBufSize(width, height, TJSAMP_420);
  if (bound == static_cast<unsigned long>(-1)) return false;
  if (bound > _scratchSize) {
    if (_scratch != nullptr) tjFree(_scratch);
    _scratch = tjAlloc(static_cast<int>(bound));
    _scratchSize = _scratch != nullptr ? bound : 0;
    if (_scratch == nullptr) return false;
  }
  // With rowBytes 400, x 3 and y 2, the first pixel is 2 * 400 + 3 * 4 = 812 bytes in.
  const uint8_t* first = pixels + static_cast<size_t>(y) * rowBytes + static_cast<size_t>(x) * 4;
  unsigned char* dst = _scratch;
  unsigned long size = _scratchSize;
  // TJFLAG_NOREALLOC keeps dst equal to _scratch; a reallocation by the library would leave
  // _scratch dangling.
  if (tjCompress2(static_cast<tjhandle>(_handle), first, width, rowBytes, height, TJPF_BGRX, &dst,
                  &size, TJSAMP_420, clampJpegQuality(quality), TJFLAG_NOREALLOC) != 0) {
    return false;
  }
  if (size == 0) return false;
  try {
    out.insert(out.end(), dst, dst + size);
  } catch (...) {
    return false;
  }
  return true;
}

}  // namespace qv::native
