#include "buffer.h"

namespace qv::native {

namespace {
// Plain globals: nothing to destroy at exit, so images dying late cannot touch a dead slot.
uint8_t* spare = nullptr;
size_t spareSize = 0;
}  // namespace

MallocBuffer takeImageBuffer(size_t size) noexcept {
  if (spare != nullptr && spareSize == size) {
    MallocBuffer out(spare);
    spare = nullptr;
    spareSize = 0;
    return out;
  }
  return mallocBuffer(size);
}

void recycleImageBuffer(MallocBuffer buffer, size_t size) noexcept {
  dropSpareImageBuffer();
  spare = buffer.release();
  spareSize = size;
}

void dropSpareImageBuffer() noexcept {
  std::free(spare);
  spare = nullptr;
  spareSize = 0;
}

}  // namespace qv::native
