/*
 * Finds which tiles of a BGRA image differ from a reference and lays out the bytes of a frame that
 * carries them. findChangedRects marks differing columns one tile row at a time and merges
 * neighbours into rectangles. ChangedTileFrame grows one byte vector, header first, and remembers
 * the start of a single open record, so each beginTile must be settled by endTile or abandonTile
 * before the next. Numbers are stored little-endian.
 */
#include "tile_diff.h"

#include <algorithm>
#include <cstring>

namespace qv::native {

namespace {

void putLe32(uint8_t* at, uint32_t v) {
  at[0] = static_cast<uint8_t>(v);
  at[1] = static_cast<uint8_t>(v >> 8);
  at[2] = static_cast<uint8_t>(v >> 16);
  at[3] = static_cast<uint8_t>(v >> 24);
}

}  // namespace

ChangedRects findChangedRects(const uint8_t* current, const uint8_t* reference, int width,
                              int height, int tileSize) {
  ChangedRects result;
  // Rounds up so a partial tile at the edge counts: 1000 pixels at 128 give 8 columns, the last
  // 104 wide.
  const int columns = (width + tileSize - 1) / tileSize;
  const int rows = (height + tileSize - 1) / tileSize;
  const size_t rowBytes = static_cast<size_t>(width) * 4;
  std::vector<uint8_t> changed(static_cast<size_t>(columns));

  for (int r = 0; r < rows; ++r) {
    const int top = r * tileSize;
    const int tileHeight = std::min(tileSize, height - top);
    std::fill(changed.begin(), changed.end(), 0);
    int remaining = columns;
    // A whole-line compare first: on a still screen this is one memcmp per line, and a tile
    // stops being compared once one of its lines differs.
    for (int j = 0; j < tileHeight && remaining > 0; ++j) {
      const size_t offset = static_cast<size_t>(top + j) * rowBytes;
      if (std::memcmp(current + offset, reference + offset, rowBytes) == 0) continue;
      for (int i = 0; i < columns; ++i) {
        if (changed[static_cast<size_t>(i)] != 0) continue;
        const int x = i * tileSize;
        const size_t tileBytes = static_cast<size_t>(std::min(tileSize, width - x)) * 4;
        const size_t at = offset + static_cast<size_t>(x) * 4;
        if (std::memcmp(current + at, reference + at, tileBytes) != 0) {
          changed[static_cast<size_t>(i)] = 1;
          --remaining;
        }
      }
    }

    int runStart = -1;
    // end is exclusive: columns 2 and 3 at 128 close with end 4, giving x 256 and width 256. The
    // clamp trims a partial last column.
    auto closeRun = [&](int end) {
      const int x = runStart * tileSize;
      const int w = std::min(end * tileSize, width) - x;
      result.rects.push_back({x, top, w, tileHeight});
      result.area += static_cast<int64_t>(w) * tileHeight;
      runStart = -1;
    };
    for (int i = 0; i < columns; ++i) {
      if (changed[static_cast<size_t>(i)] != 0) {
        if (runStart < 0) runStart = i;
      } else if (runStart >= 0) {
        closeRun(i);
      }
    }
    // A run that touches the right edge meets no unchanged column to close it.
    if (runStart >= 0) closeRun(columns);
  }
  return result;
}

ChangedTileFrame::ChangedTileFrame(int width, int height, bool full) : _bytes(kFrameHeaderBytes) {
  putLe32(_bytes.data(), static_cast<uint32_t>(width));
  putLe32(_bytes.data() + 4, static_cast<uint32_t>(height));
  _bytes[8] = full ? 1 : 0;
}

void ChangedTileFrame::beginTile() {
  _recordStart = _bytes.size();
  _bytes.resize(_recordStart + kTileHeaderBytes);
}

void ChangedTileFrame::endTile(const ChangedRect& rect, size_t jpegBytes) {
  // Looked up only now, since appending the JPEG may have moved the vector's storage.
  uint8_t* record = _bytes.data() + _recordStart;
  putLe32(record, static_cast<uint32_t>(rect.x));
  putLe32(record + 4, static_cast<uint32_t>(rect.y));
  putLe32(record + 8, static_cast<uint32_t>(rect.width));
  putLe32(record + 12, static_cast<uint32_t>(rect.height));
  putLe32(record + 16, static_cast<uint32_t>(jpegBytes));
  ++_count;
  putLe32(_bytes.data() + 12, static_cast<uint32_t>(_count));
}

// The count needs no correction, as endTile alone raises it.
void ChangedTileFrame::abandonTile() { _bytes.resize(_recordStart); }

}  // namespace qv::native
