/*
 * Paints a turning arc whose angle is advanced by a timer. The timer runs only between the show
 * and hide events, so a hidden indicator asks for no repaints.
 */
#include "features/ui/circular_progress.h"

#include <QPainter>
#include <QTimerEvent>

namespace qv {

CircularProgress::CircularProgress(int diameter, qreal lineWidth, QWidget* parent)
    : QWidget(parent), _diameter(diameter), _lineWidth(lineWidth), _color(palette().color(QPalette::Highlight)) {
  setFixedSize(diameter, diameter);
  setAttribute(Qt::WA_TransparentForMouseEvents);
  setAccessibleName(QStringLiteral("در حال بارگذاری"));
}

void CircularProgress::setColor(const QColor& color) {
  _color = color;
  update();
}

QSize CircularProgress::sizeHint() const { return {_diameter, _diameter}; }

void CircularProgress::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  QPen pen(_color, _lineWidth);
  pen.setCapStyle(Qt::RoundCap);
  p.setPen(pen);
  // A pen is centred on its path, so the box shrinks by half the line: 1.25 px a side for a 2.5 px
  // line.
  const qreal inset = _lineWidth / 2.0;
  const QRectF box = QRectF(rect()).adjusted(inset, inset, -inset, -inset);
  // A three-quarter arc that turns; angles in 1/16 degree.
  p.drawArc(box, -_angle * 16, 270 * 16);
}

void CircularProgress::timerEvent(QTimerEvent* event) {
  if (event->timerId() != _timer.timerId()) {
    QWidget::timerEvent(event);
    return;
  }
  // 12 degrees every 16 ms makes a full turn in 30 ticks, about half a second.
  _angle = (_angle + 12) % 360;
  update();
}

void CircularProgress::showEvent(QShowEvent*) { _timer.start(16, this); }

void CircularProgress::hideEvent(QHideEvent*) { _timer.stop(); }

}  // namespace qv
