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

// A grabbed screen image: BGRA, rows of width * 4 bytes, top to bottom.
struct BgraImage {
  MallocBuffer pixels;
  int width = 0;
  int height = 0;
};

}  // namespace qv::native
