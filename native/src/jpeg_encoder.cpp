#include "jpeg_encoder.h"

#include <turbojpeg.h>

#include <algorithm>
#include <cstring>

namespace qv::native {

JpegEncoder::JpegEncoder() noexcept : handle_(tjInitCompress()) {}

JpegEncoder::~JpegEncoder() {
  if (scratch_ != nullptr) tjFree(scratch_);
  if (handle_ != nullptr) tjDestroy(static_cast<tjhandle>(handle_));
}

bool JpegEncoder::encode(const uint8_t* pixels, int rowBytes, int x, int y, int width,
                         int height, int quality, std::vector<uint8_t>& out) noexcept {
  if (handle_ == nullptr || pixels == nullptr || width <= 0 || height <= 0) return false;
  // 4:2:0 like the system codec's default; the fourth byte of each pixel is ignored.
  const unsigned long bound = tjBufSize(width, height, TJSAMP_420);
  if (bound == static_cast<unsigned long>(-1)) return false;
  if (bound > scratchSize_) {
    if (scratch_ != nullptr) tjFree(scratch_);
    scratch_ = tjAlloc(static_cast<int>(bound));
    scratchSize_ = scratch_ != nullptr ? bound : 0;
    if (scratch_ == nullptr) return false;
  }
  const uint8_t* first = pixels + static_cast<size_t>(y) * rowBytes + static_cast<size_t>(x) * 4;
  unsigned char* dst = scratch_;
  unsigned long size = scratchSize_;
  if (tjCompress2(static_cast<tjhandle>(handle_), first, width, rowBytes, height, TJPF_BGRX, &dst,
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
