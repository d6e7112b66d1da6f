/*
 * Keeps the remote screen as one RGB32 image together with the region changed since the damage was
 * last taken. replace, draw and resize write the image first and then pass what they changed to
 * _damageBy, which clips it to the current image; takeDamage hands the region out and empties it.
 * draw relies on replace having stored four bytes per pixel.
 */
#include "features/session/remote_picture.h"

#include <QPainter>

#include <cstring>
#include <utility>

#include "features/session/picture_decoder.h"

namespace qv {

namespace {

// Rectangles the damage keeps before it becomes their bounding box: scattered changes that many
// are redrawn as one area anyway, and a viewer that does not look must not make it grow.
constexpr int kMaxDamageRects = 256;

}  // namespace

void RemotePicture::_damageBy(const QRegion& changed) {
  _damage += changed.intersected(QRect(QPoint(0, 0), _image.size()));
  // The bounding box may cover unchanged pixels but never misses a changed one: 257 scattered
  // rectangles become 1.
  if (_damage.rectCount() > kMaxDamageRects) {
    _damage = _damage.boundingRect();
  }
}

QRegion RemotePicture::replace(QImage picture, const std::optional<QRegion>& changed) {
  if (picture.format() != QImage::Format_RGB32) {
    picture = std::move(picture).convertToFormat(QImage::Format_RGB32);
  }
  // Compared before the move below, while _image is still the old picture.
  const bool sameSize = !_image.isNull() && _image.size() == picture.size();
  if (!sameSize) {
    _damage = QRegion();  // places of the picture before mean nothing in this one
  }
  _image = std::move(picture);
  const QRect all(QPoint(0, 0), _image.size());
  const QRegion region = sameSize && changed ? changed->intersected(all) : QRegion(all);
  _damageBy(region);
  return region;
}

QRegion RemotePicture::draw(const QList<DirtyRegion>& regions, const QList<QImage>& pictures) {
  const QRect screen(QPoint(0, 0), _image.size());
  QRegion changed;
  for (qsizetype i = 0; i < regions.size(); ++i) {
    const DirtyRegion& r = regions[i];
    const QRect rect(r.x, r.y, r.width, r.height);
    const QRect visible = rect.intersected(screen);
    if (visible.isEmpty()) {
      continue;  // shows nothing
    }
    // A region wholly off the screen was skipped above and is not counted; one with no entry in
    // pictures is counted as missed.
    QImage fitted = i < pictures.size() ? fittedPicture(pictures[i], regionPictureSize(r)) : QImage();
    if (fitted.isNull()) {
      ++_regionsMissed;
      continue;
    }
    const QImage* picture = &fitted;
    // Offset of the visible part inside the region's picture: a rectangle at x = -10 is visible
    // from 0, so from.x is 10 and its first 10 columns are skipped.
    const QPoint from = visible.topLeft() - rect.topLeft();
    if (picture->hasAlphaChannel()) {
      // A see-through picture shows what lies under it.
      QPainter painter(&_image);
      painter.setCompositionMode(QPainter::CompositionMode_SourceOver);
      painter.drawImage(visible.topLeft(), *picture, QRect(from, visible.size()));
    } else {
      const QImage rgb = picture->format() == QImage::Format_RGB32 ? *picture
                                                                    : picture->convertToFormat(QImage::Format_RGB32);
      const size_t rowBytes = static_cast<size_t>(visible.width()) * 4;
      for (int y = 0; y < visible.height(); ++y) {
        std::memcpy(_image.scanLine(visible.y() + y) + qsizetype{visible.x()} * 4,
                    rgb.constScanLine(from.y() + y) + qsizetype{from.x()} * 4, rowBytes);
      }
    }
    changed += visible;
  }
  _damageBy(changed);
  return changed;
}

void RemotePicture::resize(QSize size) {
  if (_image.isNull() || size.isEmpty() || size == _image.size()) {
    return;
  }
  QImage stretched = recycledPicture(size.width(), size.height());
  if (stretched.isNull()) {
    clear();
    return;
  }
  {
    // The buffer starts uninitialised, so the drawing must cover all of it; the block ends the
    // painter before the image is moved.
    QPainter painter(&stretched);
    painter.setRenderHint(QPainter::SmoothPixmapTransform, true);
    painter.drawImage(QRect(QPoint(0, 0), size), _image);
  }
  _image = std::move(stretched);
  _damage = QRegion();
  _damageBy(QRect(QPoint(0, 0), size));
}

void RemotePicture::clear() {
  _image = QImage();
  _damage = QRegion();
  _regionsMissed = 0;
}

QRegion RemotePicture::takeDamage() { return std::exchange(_damage, QRegion()); }

}  // namespace qv
