// Whole-screen JPEG and changed-tile frames.
#include <cstring>
#include <vector>

#include "native_state.h"
#include "quorvan_native.h"
#include "tile_diff.h"

namespace qv::native {

namespace {

constexpr int kDefaultTileSize = 128;

// Appends one tile (rect + JPEG) to the frame; a rectangle that fails to encode is left out.
void addTile(ChangedTileFrame& frame, JpegEncoder* jpeg, const BgraImage& image,
             const ChangedRect& rect, int quality) {
  if (jpeg == nullptr) return;
  frame.beginTile();
  // Taken after beginTile, so the difference below counts just the bytes the encoder appended,
  // which endTile receives as the JPEG length.
  const size_t before = frame.bytes().size();
  if (jpeg->encode(image.pixels.get(), image.width * 4, rect.x, rect.y, rect.width, rect.height,
                   quality, frame.bytes())) {
    frame.endTile(rect, frame.bytes().size() - before);
  } else {
    frame.abandonTile();
  }
}

}  // namespace

}  // namespace qv::native

using namespace qv::native;

extern "C" {

QV_API int QV_CALL qv_capture_jpeg(int quality, uint8_t** jpeg, int* length, int* width,
                                   int* height) noexcept {
  if (jpeg == nullptr || length == nullptr) return 1;
  *jpeg = nullptr;
  *length = 0;
  std::optional<BgraImage> image = grabSelectedMonitor();
  if (!image) return 2;
  // Written as soon as the grab succeeds, so results 3 and 4 still report the size.
  if (width != nullptr) *width = image->width;
  if (height != nullptr) *height = image->height;

  JpegEncoder* encoder = captureState().jpeg.get();
  std::vector<uint8_t> bytes;
  if (encoder == nullptr ||
      !encoder->encode(image->pixels.get(), image->width * 4, 0, 0, image->width, image->height,
                       quality, bytes)) {
    return 3;
  }
  // The pixels are no longer needed once encoded; they go back to the spare slot or their lender
  // before the output is allocated.
  image.reset();
  MallocBuffer out = mallocBuffer(bytes.size());
  if (!out) return 4;
  std::memcpy(out.get(), bytes.data(), bytes.size());
  *length = static_cast<int>(bytes.size());
  *jpeg = out.release();
  return 0;
}

QV_API int QV_CALL qv_capture_diff(int quality, int tileSize, int forceFull, uint8_t** frame,
                                   int* length) noexcept {
  if (frame == nullptr || length == nullptr) return 1;
  *frame = nullptr;
  *length = 0;
  // Zero and negative sizes fall back too; 16 itself is kept.
  const int tile = tileSize >= 16 ? tileSize : kDefaultTileSize;
  std::optional<BgraImage> image = grabSelectedMonitor();
  if (!image) return 2;

  auto& state = captureState();
  const int w = image->width, h = image->height;
  try {
    // Differencing needs a reference of exactly this size, since findChangedRects takes one width
    // and height for both images. The first frame and a changed monitor size therefore go out
    // whole.
    bool whole = forceFull != 0 || state.fullFrameRequested || !state.reference.pixels ||
                 state.reference.width != w || state.reference.height != h;
    ChangedRects changed;
    if (!whole) {
      changed = findChangedRects(image->pixels.get(), state.reference.pixels.get(), w, h, tile);
      // Past this share the separate rectangles are dropped and one rectangle covering the screen
      // is encoded instead.
      whole = exceedsWholeFrameShare(changed.area, w, h);
    }
    ChangedTileFrame result(w, h, whole);
    if (whole) {
      addTile(result, state.jpeg.get(), *image, {0, 0, w, h}, quality);
    } else {
      // With no changed rectangles the loop adds nothing, and a frame without tiles is still
      // handed out with result 0.
      for (const ChangedRect& rect : changed.rects) addTile(result, state.jpeg.get(), *image, rect, quality);
    }

    MallocBuffer out = mallocBuffer(result.bytes().size());
    if (!out) return 5;
    std::memcpy(out.get(), result.bytes().data(), result.bytes().size());
    *length = static_cast<int>(result.bytes().size());
    *frame = out.release();
  } catch (const std::bad_alloc&) {
    // An exception leaving this noexcept function would end the process, so running out of memory
    // becomes a status code.
    return 5;
  }
  // Reached only once the frame is handed out. Results 2 and 5 return earlier and keep the old
  // reference and the flag, so the next call still reports what the caller has not received.
  state.reference = std::move(*image);
  state.fullFrameRequested = false;
  return 0;
}

// Only raises the flag; the reference stays in place until the next successful qv_capture_diff
// replaces it and clears the flag.
QV_API void QV_CALL qv_reset_diff(void) noexcept { captureState().fullFrameRequested = true; }

}  // extern "C"
