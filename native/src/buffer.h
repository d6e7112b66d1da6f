// Buffers handed across the boundary come from malloc; this owns one until it is handed out.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <memory>

namespace qv::native {

struct FreeDeleter {
  void operator()(uint8_t* p) const noexcept { std::free(p); }
};
using MallocBuffer = std::unique_ptr<uint8_t, FreeDeleter>;

inline MallocBuffer mallocBuffer(size_t size) noexcept {
  return MallocBuffer(static_cast<uint8_t*>(std::malloc(size == 0 ? 1 : size)));
}

// Grabbed images are large and short-lived: the last one released is kept for the next grab,
// which spares the page faults of a fresh mapping on every frame.
MallocBuffer takeImageBuffer(size_t size) noexcept;
void recycleImageBuffer(MallocBuffer buffer, size_t size) noexcept;
void dropSpareImageBuffer() noexcept;

// A grabbed screen image: BGRA, rows of width * 4 bytes, top to bottom. Its pixels go back to
// the spare slot when it dies.
struct BgraImage {
  MallocBuffer pixels;
  int width = 0;
  int height = 0;

  BgraImage() = default;
  BgraImage(BgraImage&&) = default;
  BgraImage& operator=(BgraImage&& other) noexcept {
    if (this != &other) {
      recycle();
      pixels = std::move(other.pixels);
      width = other.width;
      height = other.height;
    }
    return *this;
  }
  ~BgraImage() { recycle(); }
  void recycle() noexcept {
    if (pixels) recycleImageBuffer(std::move(pixels), static_cast<size_t>(width) * height * 4);
    width = height = 0;
  }
};

}  // namespace qv::native
