// Buffers handed across the boundary come from malloc; this owns one until it is handed out.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <utility>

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

// Pixels an image either owns (malloc, recycled through the spare slot) or borrows from the
// platform layer, e.g. a shared-memory segment the X server wrote into; borrowed pixels go
// back through `giveBack` when the image lets go of them, so the lender never reuses memory
// an image still shows.
class ImagePixels {
 public:
  using GiveBack = void (*)(void* token) noexcept;

  ImagePixels() = default;
  ImagePixels(MallocBuffer owned) noexcept : _owned(std::move(owned)) {}  // NOLINT: implicit on purpose
  ImagePixels(uint8_t* lent, GiveBack giveBack, void* token) noexcept
      : _lent(lent), _giveBack(giveBack), _token(token) {}
  ImagePixels(ImagePixels&& other) noexcept { _take(other); }
  ImagePixels& operator=(ImagePixels&& other) noexcept {
    if (this != &other) {
      _returnLent();
      _owned.reset();
      _take(other);
    }
    return *this;
  }
  ~ImagePixels() { _returnLent(); }

  uint8_t* get() const noexcept { return _lent != nullptr ? _lent : _owned.get(); }
  explicit operator bool() const noexcept { return get() != nullptr; }
  // Hands owned pixels to the spare slot, lent ones back to their lender.
  void release(size_t size) noexcept {
    _returnLent();
    if (_owned) recycleImageBuffer(std::move(_owned), size);
  }

 private:
  void _take(ImagePixels& other) noexcept {
    _owned = std::move(other._owned);
    _lent = other._lent;
    _giveBack = other._giveBack;
    _token = other._token;
    other._lent = nullptr;
    other._giveBack = nullptr;
    other._token = nullptr;
  }
  void _returnLent() noexcept {
    if (_lent != nullptr && _giveBack != nullptr) _giveBack(_token);
    _lent = nullptr;
    _giveBack = nullptr;
    _token = nullptr;
  }

  MallocBuffer _owned;
  uint8_t* _lent = nullptr;
  GiveBack _giveBack = nullptr;
  void* _token = nullptr;
};

// A grabbed screen image: BGRA, rows of width * 4 bytes, top to bottom. Its pixels go back to
// the spare slot (or their lender) when it dies.
struct BgraImage {
  ImagePixels pixels;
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
    pixels.release(static_cast<size_t>(width) * height * 4);
    width = height = 0;
  }
};

}  // namespace qv::native
