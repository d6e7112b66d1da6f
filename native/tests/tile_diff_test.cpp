// The tile walk on synthetic images: geometry of edge tiles, run merging, the 60 % share.
#include <gtest/gtest.h>

#include <vector>

#include "tile_diff.h"

namespace qv::native {
namespace {

// Two equal images, of which touch() alters one. Declaration order matters here: current is copied
// from reference, so reference must be declared, and therefore built, before it.
struct Images {
  int width, height;
  std::vector<uint8_t> reference, current;
  Images(int w, int h) : width(w), height(h), reference(static_cast<size_t>(w) * h * 4, 9), current(reference) {}
  // Touch one byte inside tile (column, row) of size t.
  void touch(int column, int row, int t, int dx = 0, int dy = 0) {
    const size_t at = (static_cast<size_t>(row * t + dy) * width + column * t + dx) * 4;
    // Flipping all bits always changes the byte (9 becomes 246), but a second touch of the same
    // pixel would undo the first.
    current[at + 3] ^= 0xff;  // the fourth byte counts too
  }
  ChangedRects diff(int t) const {
    return findChangedRects(current.data(), reference.data(), width, height, t);
  }
};

bool operator==(const ChangedRect& a, const ChangedRect& b) {
  return a.x == b.x && a.y == b.y && a.width == b.width && a.height == b.height;
}

TEST(TileDiff, UnchangedImageHasNoRects) {
  Images images(1000, 700);
  const ChangedRects result = images.diff(128);
  EXPECT_TRUE(result.rects.empty());
  EXPECT_EQ(result.area, 0);
}

TEST(TileDiff, EdgeTilesAreCutToTheImage) {
  Images images(1000, 700);  // 8 columns, 6 rows of 128
  // The corner tile starts at 7 * 128 = 896 and 5 * 128 = 640, leaving 104 x 60 pixels, so the
  // offsets must stay below those.
  images.touch(7, 5, 128, 100, 50);
  const ChangedRects result = images.diff(128);
  ASSERT_EQ(result.rects.size(), 1u);
  // The extra parentheses keep the macro from splitting its argument at the commas inside the
  // braces.
  EXPECT_TRUE((result.rects[0] == ChangedRect{896, 640, 104, 60}));
  EXPECT_EQ(result.area, 104 * 60);
}

TEST(TileDiff, AdjacentChangedTilesOfARowMergeIntoRuns) {
  Images images(1280, 640);
  images.touch(2, 1, 128, 5, 127);  // last line of the tile
  images.touch(3, 1, 128);
  images.touch(5, 1, 128, 127, 0);
  // The next tile in walking order, column 0 of row 4, is changed too, so a run carried past the
  // row's end would show.
  images.touch(9, 3, 128);  // run reaching the row's end
  images.touch(0, 4, 128);
  images.touch(0, 3, 128);  // same column, other row: never merged vertically
  const ChangedRects result = images.diff(128);
  // Rows from the top, each left to right, whatever the order of the touches; unchanged column 4
  // splits row 1 into two runs.
  const std::vector<ChangedRect> expected = {
      {256, 128, 256, 128}, {640, 128, 128, 128}, {0, 384, 128, 128}, {1152, 384, 128, 128},
      {0, 512, 128, 128}};
  ASSERT_EQ(result.rects.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) EXPECT_TRUE(result.rects[i] == expected[i]) << i;
}

TEST(TileDiff, SixtyPercentIsTheLastShareSentAsTiles) {
  Images images(1280, 640);  // 10 x 5 tiles
  // Fills rows 0 to 2, one full-width run each: 30 of 50 tiles is exactly 60 %, and a 31st makes
  // 62 %.
  for (int i = 0; i < 30; ++i) images.touch(i % 10, i / 10, 128);
  const ChangedRects thirty = images.diff(128);
  EXPECT_EQ(thirty.rects.size(), 3u);
  EXPECT_FALSE(exceedsWholeFrameShare(thirty.area, 1280, 640));
  images.touch(0, 3, 128);
  EXPECT_TRUE(exceedsWholeFrameShare(images.diff(128).area, 1280, 640));
}

TEST(TileDiff, FrameLayoutIsLittleEndianWithCountedRecords) {
  ChangedTileFrame frame(0x01020304, 5, false);
  frame.beginTile();
  frame.bytes().push_back(0xAB);
  frame.endTile({1, 2, 3, 4}, 1);
  frame.beginTile();
  // An abandoned tile leaves no bytes behind and the count at offset 12 stays 1.
  frame.abandonTile();
  const std::vector<uint8_t> expected = {4, 3, 2, 1, 5, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0,
                                         1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 4, 0, 0, 0,
                                         1, 0, 0, 0, 0xAB};
  EXPECT_EQ(frame.bytes(), expected);
}

}  // namespace
}  // namespace qv::native
