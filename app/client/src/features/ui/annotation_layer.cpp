/*
 * Draws figures over a picture and offers a small toolbar for choosing tool and colour. A left
 * press appends a figure to the list, moves alter that figure through its index, and the release
 * only forgets the index, so finished figures stay until cleared. Each change asks for a repaint,
 * which draws the whole list in order. Tool and colour are copied into a figure when it starts, so
 * a later choice affects only new figures.
 */
#include "features/ui/annotation_layer.h"

#include <QAbstractButton>
#include <QFrame>
#include <QHBoxLayout>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QToolButton>
#include <QWheelEvent>

#include <cmath>

#include "core/theme/app_theme.h"

namespace qv {

namespace {

const QColor kSelectedIcon(0x03a9f4);  // Material light blue 500
const QColor kIcon(Qt::white);
constexpr int kIconSize = 22;
constexpr int kSwatchDiameter = 20;

}  // namespace

// A round colour swatch of the toolbar; the selected one wears a thin white ring.
class ColorSwatch : public QAbstractButton {
 public:
  ColorSwatch(const QColor& color, QWidget* parent) : QAbstractButton(parent), _swatch(color) {
    setCheckable(true);
    setFixedSize(kSwatchDiameter + 8, kSwatchDiameter + 8);
    setCursor(Qt::PointingHandCursor);
  }
  const QColor& swatch() const { return _swatch; }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // The widget is 28 pixels square and the circle covers 4 to 24. The ring's 2-pixel pen is
    // centred on the edge and reaches from 3 to 25, so it is not clipped.
    const QRectF circle(4, 4, kSwatchDiameter, kSwatchDiameter);
    painter.setPen(isChecked() ? QPen(Qt::white, 2) : QPen(Qt::NoPen));
    painter.setBrush(_swatch);
    painter.drawEllipse(circle);
  }

 private:
  QColor _swatch;
};

QString toString(AnnoTool tool) {
  switch (tool) {
    case AnnoTool::pen:
      return QStringLiteral("AnnoTool.pen");
    case AnnoTool::rect:
      return QStringLiteral("AnnoTool.rect");
    case AnnoTool::arrow:
      return QStringLiteral("AnnoTool.arrow");
  }
  return {};
}

const std::array<QColor, 4>& AnnotationLayer::colors() {
  static const std::array<QColor, 4> palette{QColor(0xf44336), QColor(0xffeb3b), QColor(0xb2ff59),
                                             QColor(0x00bcd4)};
  return palette;
}

AnnotationLayer::AnnotationLayer(QWidget* parent) : QWidget(parent), _color(colors()[0]) {
  setObjectName(QStringLiteral("annotationLayer"));
  setCursor(Qt::CrossCursor);

  _toolbar = new QFrame(this);
  _toolbar->setObjectName(QStringLiteral("annotationToolbar"));
  _toolbar->setStyleSheet(QStringLiteral(
      "#annotationToolbar { background: rgba(0, 0, 0, 138); border-radius: 8px; }"
      "#annotationToolbar QToolButton { background: transparent; border: none; padding: 4px; }"
      "#annotationToolbar QToolButton:hover { background: rgba(255, 255, 255, 30); border-radius: 4px; }"));
  _toolbar->setCursor(Qt::ArrowCursor);
  auto* row = new QHBoxLayout(_toolbar);
  row->setContentsMargins(6, 4, 6, 4);
  row->setSpacing(2);
  row->addWidget(_toolBtn(QStringLiteral("gesture"), AnnoTool::pen, QStringLiteral("قلم")));
  row->addWidget(_toolBtn(QStringLiteral("crop_square"), AnnoTool::rect, QStringLiteral("مستطیل")));
  row->addWidget(_toolBtn(QStringLiteral("arrow_forward"), AnnoTool::arrow, QStringLiteral("پیکان")));
  row->addSpacing(6);
  // Matched to colors() by index: the two must keep the same order and length, or the loop reads a
  // wrong name or runs past the end.
  const QString colorNames[] = {QStringLiteral("قرمز"), QStringLiteral("زرد"), QStringLiteral("سبز روشن"),
                                QStringLiteral("فیروزه‌ای")};
  for (size_t i = 0; i < colors().size(); ++i) {
    row->addWidget(_colorBtn(colors()[i], colorNames[i]));
  }
  row->addSpacing(6);
  auto* clearButton = new QToolButton(_toolbar);
  clearButton->setObjectName(QStringLiteral("annotationClear"));
  clearButton->setIcon(AppTheme::icon(QStringLiteral("delete_outline"), kIcon, kIconSize));
  clearButton->setIconSize(QSize(kIconSize, kIconSize));
  clearButton->setToolTip(QStringLiteral("پاک کردن"));
  clearButton->setAccessibleName(QStringLiteral("پاک کردن"));
  connect(clearButton, &QToolButton::clicked, this, &AnnotationLayer::clear);
  row->addWidget(clearButton);
  _toolbar->adjustSize();
  _toolbar->move(8, 8);  // from the top and left edges, whatever the reading direction

  // Tool buttons are created without an icon; this call gives them their first one and marks the
  // initial colour.
  _refreshToolbar();
}

QToolButton* AnnotationLayer::_toolBtn(const QString& icon, AnnoTool tool, const QString& name) {
  auto* button = new QToolButton(_toolbar);
  button->setObjectName(toString(tool));
  // Kept on the button so that _refreshToolbar can render the same icon again in another colour.
  button->setProperty("annoIcon", icon);
  button->setAccessibleName(name);
  button->setIconSize(QSize(kIconSize, kIconSize));
  button->setCursor(Qt::PointingHandCursor);
  connect(button, &QToolButton::clicked, this, [this, tool] { selectTool(tool); });
  _toolButtons.append({button, tool});
  return button;
}

ColorSwatch* AnnotationLayer::_colorBtn(const QColor& color, const QString& name) {
  auto* swatch = new ColorSwatch(color, _toolbar);
  // The name ends in the hex digits without the hash: the first colour gives
  // annotationColorf44336.
  swatch->setObjectName(QStringLiteral("annotationColor") + color.name(QColor::HexRgb).mid(1));
  swatch->setAccessibleName(name);
  connect(swatch, &QAbstractButton::clicked, this, [this, color] { selectColor(color); });
  _swatches.append(swatch);
  return swatch;
}

void AnnotationLayer::_refreshToolbar() {
  for (const auto& [button, tool] : _toolButtons) {
    button->setIcon(AppTheme::icon(button->property("annoIcon").toString(), tool == _tool ? kSelectedIcon : kIcon,
                                   kIconSize));
  }
  for (ColorSwatch* swatch : _swatches) {
    // A checkable button flips itself on a click, so clicking the selected swatch would uncheck
    // it. Setting every swatch from _color puts that right and unchecks the previous one.
    swatch->setChecked(swatch->swatch() == _color);
  }
}

void AnnotationLayer::selectTool(AnnoTool tool) {
  _tool = tool;
  _refreshToolbar();
}

void AnnotationLayer::selectColor(const QColor& color) {
  _color = color;
  _refreshToolbar();
}

void AnnotationLayer::clear() {
  _shapes.clear();
  // The index would point into an emptied list. If a drag is under way, its remaining moves are
  // ignored until the next press.
  _current.reset();
  update();
}

void AnnotationLayer::_start(QPointF point) {
  // The point goes in twice so that rect and arrow have an end at index 1 from the start, for
  // _update to overwrite and the painter to read.
  _shapes.append(Shape{_tool, _color, {point, point}});
  _current = _shapes.size() - 1;
  update();
}

void AnnotationLayer::_update(QPointF point) {
  if (!_current) {
    return;
  }
  Shape& shape = _shapes[*_current];
  if (shape.tool == AnnoTool::pen) {
    // A pen figure grows with each move, while the other tools keep exactly two points and only
    // their end follows the mouse.
    shape.points.append(point);
  } else {
    shape.points[1] = point;
  }
  update();
}

void AnnotationLayer::_end() { _current.reset(); }

// Takes the shaft's direction and steps back from the tip by kBarbLength along two directions,
// kBarbAngle to either side of it. For a = (0, 0) and b = (100, 0) theta is 0 and the ends are
// about (87.7, 6.7) and (87.7, -6.7). When both points coincide, atan2 gives 0, so a plain click
// draws a head pointing right.
std::pair<QPointF, QPointF> AnnotationLayer::arrowBarbs(QPointF a, QPointF b) {
  const qreal theta = std::atan2(b.y() - a.y(), b.x() - a.x());  // y grows downwards
  const auto barb = [&b](qreal angle) {
    return b - kBarbLength * QPointF(std::cos(angle), std::sin(angle));
  };
  return {barb(theta - kBarbAngle), barb(theta + kBarbAngle)};
}

void AnnotationLayer::_drawArrow(QPainter& painter, QPointF a, QPointF b) {
  painter.drawLine(a, b);
  const auto [left, right] = arrowBarbs(a, b);
  painter.drawLine(b, left);
  painter.drawLine(b, right);
}

// Expects at least one point in a pen figure and two in a rect or arrow, which _start guarantees
// for the layer's own list. The painter's state is saved and restored, so the caller's pen, brush
// and hints survive.
void AnnotationLayer::paintShapes(QPainter& painter, const QList<Shape>& shapes) {
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setBrush(Qt::NoBrush);  // stroked, never filled
  for (const Shape& shape : shapes) {
    QPen pen(shape.color, kStrokeWidth);
    pen.setCapStyle(Qt::RoundCap);
    painter.setPen(pen);
    switch (shape.tool) {
      case AnnoTool::pen: {
        QPainterPath path(shape.points.first());
        for (qsizetype i = 1; i < shape.points.size(); ++i) {
          path.lineTo(shape.points[i]);
        }
        painter.drawPath(path);
        break;
      }
      case AnnoTool::rect:
        // A drag up or to the left gives a negative size: from (50, 40) to (10, 20) the width is
        // -40 and the height -20. Normalizing turns that into a 40 by 20 rectangle at (10, 20).
        painter.drawRect(QRectF(shape.points[0], shape.points[1]).normalized());
        break;
      case AnnoTool::arrow:
        _drawArrow(painter, shape.points[0], shape.points[1]);
        break;
    }
  }
  painter.restore();
}

void AnnotationLayer::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  paintShapes(painter, _shapes);
}

void AnnotationLayer::mousePressEvent(QMouseEvent* event) {
  // Accepted for every button, even those that draw nothing, because an ignored mouse event would
  // travel on to the parent widget.
  event->accept();
  if (event->button() == Qt::LeftButton) {
    _start(event->position());
  }
}

void AnnotationLayer::mouseMoveEvent(QMouseEvent* event) {
  event->accept();
  // A move event reports no single button, so the held ones are tested.
  if (event->buttons() & Qt::LeftButton) {
    _update(event->position());
  }
}

void AnnotationLayer::mouseReleaseEvent(QMouseEvent* event) {
  event->accept();
  if (event->button() == Qt::LeftButton) {
    _end();
  }
}

// Swallowed, so nothing falls through to the picture below.
void AnnotationLayer::wheelEvent(QWheelEvent* event) { event->accept(); }

}  // namespace qv
