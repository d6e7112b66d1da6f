#pragma once

#include <QColor>
#include <QList>
#include <QPointF>
#include <QString>
#include <QWidget>

#include <array>
#include <optional>
#include <utility>

class QFrame;
class QPainter;
class QToolButton;

namespace qv {

enum class AnnoTool { pen, rect, arrow };

// "AnnoTool." followed by the value's name.
QString toString(AnnoTool tool);

class ColorSwatch;

// Freehand lines, rectangles and arrows drawn over the remote picture for the operator's own
// eyes: nothing leaves this widget, and everything goes with it. While it is shown it takes
// every mouse event, so none reaches the host.
class AnnotationLayer : public QWidget {
  Q_OBJECT

 public:
  // One drawn figure. pen: every position of the drag, the start point twice; rect and arrow:
  // start and current end. Layer coordinates, so figures stay where they were drawn.
  struct Shape {
    AnnoTool tool;
    QColor color;
    QList<QPointF> points;
  };

  static constexpr qreal kStrokeWidth = 3;
  static constexpr qreal kBarbLength = 14;
  static constexpr qreal kBarbAngle = 0.5;  // radians either side of the shaft
  // Material red 500, yellow 500, light green A200, cyan 500.
  static const std::array<QColor, 4>& colors();

  explicit AnnotationLayer(QWidget* parent = nullptr);

  const QList<Shape>& shapes() const { return _shapes; }
  AnnoTool tool() const { return _tool; }
  QColor color() const { return _color; }
  void selectTool(AnnoTool tool);
  void selectColor(const QColor& color);
  void clear();

  // The painter of the figures, in drawing order.
  static void paintShapes(QPainter& painter, const QList<Shape>& shapes);
  // The two barb ends of an arrow from a to tip b, pointing back from the tip.
  static std::pair<QPointF, QPointF> arrowBarbs(QPointF a, QPointF b);

  QFrame* toolbar() const { return _toolbar; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void wheelEvent(QWheelEvent* event) override;

 private:
  // The drawing gestures.
  void _start(QPointF point);
  void _update(QPointF point);
  void _end();
  QToolButton* _toolBtn(const QString& icon, AnnoTool tool, const QString& name);
  ColorSwatch* _colorBtn(const QColor& color, const QString& name);
  void _refreshToolbar();
  static void _drawArrow(QPainter& painter, QPointF a, QPointF b);

  QList<Shape> _shapes;
  std::optional<qsizetype> _current;  // index into _shapes of the figure being drawn
  AnnoTool _tool = AnnoTool::pen;
  QColor _color;
  QFrame* _toolbar = nullptr;
  QList<std::pair<QToolButton*, AnnoTool>> _toolButtons;
  QList<ColorSwatch*> _swatches;
};

}  // namespace qv
