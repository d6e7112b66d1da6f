#pragma once

#include <QImage>

namespace qv {

// One changed region painted over the base picture; the picture is stretched into the
// rectangle (remote-screen pixels) when painted.
struct RemoteTile {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  QImage image;
};

}  // namespace qv
