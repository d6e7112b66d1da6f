#pragma once

#include <QImage>
#include <QList>
#include <QRegion>
#include <QSize>

#include <cstdint>
#include <optional>

#include "codecs/frame_codec.h"

namespace qv {

// The largest picture a region may bring: its rectangle. A smaller one is stretched into the
// rectangle; a larger one is refused (before decoding, from its header, so memory stays bounded
// by the rectangle, and again where it would be drawn).
inline QSize regionPictureSize(const DirtyRegion& region) { return QSize(region.width, region.height); }

// The one picture of the remote screen (Format_RGB32) and where it changed since the viewer last
// looked. Frames write into it: a whole picture replaces it, a changed region is drawn into its
// rectangle. Each write says what it changed; the damage gathers until taken. UI thread only.
class RemotePicture {
 public:
  // Null before the first whole picture.
  const QImage* image() const { return _image.isNull() ? nullptr : &_image; }
  QSize size() const { return _image.size(); }

  // `picture` becomes the screen without a copy. `changed`: where it differs from the picture
  // before, when its decoder knows it and nothing else wrote in between; otherwise all of it.
  QRegion replace(QImage picture, const std::optional<QRegion>& changed);
  // Draws each region's picture into its rectangle, clipped to the screen, newest last. A null
  // picture, or one whose size is not what its region must have, leaves that place as it was.
  // Gives what changed, and counts the regions left out.
  QRegion draw(const QList<DirtyRegion>& regions, const QList<QImage>& pictures);
  // The screen takes a new size without a new picture (its header changed): what there is is
  // stretched over it, as it would be shown. An empty size changes nothing.
  void resize(QSize size);
  void clear();

  // Where the picture changed since the last call; gathered as a few rectangles at most, so
  // frames the viewer does not take cost no memory beyond the picture.
  QRegion takeDamage();
  const QRegion& damage() const { return _damage; }
  // Regions of changed-region frames that had no picture to draw, since the last clear.
  int64_t regionsMissed() const { return _regionsMissed; }

 private:
  void _damageBy(const QRegion& changed);

  QImage _image;
  QRegion _damage;
  int64_t _regionsMissed = 0;
};

}  // namespace qv
