// Changed-tile detection against the previous image, and the changed-tile frame layout.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace qv::native {

struct ChangedRect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
};

struct ChangedRects {
  std::vector<ChangedRect> rects;  // reading order; runs of adjacent tiles merged per row
  int64_t area = 0;
};

// Both images are width x height BGRA with rows of width * 4 bytes; tileSize >= 1.
ChangedRects findChangedRects(const uint8_t* current, const uint8_t* reference, int width,
                              int height, int tileSize);

// More than 60 % of the frame changed: one whole picture is cheaper than the pieces.
inline bool exceedsWholeFrameShare(int64_t changedArea, int width, int height) {
  return changedArea > (static_cast<int64_t>(width) * height * 6) / 10;
}

inline constexpr size_t kFrameHeaderBytes = 16;
inline constexpr size_t kTileHeaderBytes = 20;

// Builds the frame: header (width, height, full flag, 3 zero bytes, tile count) followed by
// the tile records. Tiles are appended as they encode.
class ChangedTileFrame {
 public:
  ChangedTileFrame(int width, int height, bool full);
  // beginTile reserves a record header; the caller appends the JPEG to bytes(), then either
  // endTile fills the header or abandonTile drops the record.
  void beginTile();
  void endTile(const ChangedRect& rect, size_t jpegBytes);
  void abandonTile();
  std::vector<uint8_t>& bytes() { return _bytes; }
  const std::vector<uint8_t>& bytes() const { return _bytes; }
  int tileCount() const { return _count; }

 private:
  std::vector<uint8_t> _bytes;
  size_t _recordStart = 0;
  int _count = 0;
};

}  // namespace qv::native
