/*
 * Drives an annotation overlay with synthetic mouse events and checks both the figures it records
 * and the pixels they paint. Events go straight to the widget, so a figure's points can be
 * compared exactly with the positions sent. The recorded shapes are then painted onto a blank
 * image, without the toolbar or the widget itself. Arrow geometry is checked on its own, and one
 * test shows the widget to click its toolbar buttons.
 */
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QFrame>
#include <QApplication>
#include <QImage>
#include <QMouseEvent>
#include <QPainter>
#include <QTest>
#include <QToolButton>

#include <cmath>

#include "features/ui/annotation_layer.h"

namespace qv {
namespace {

// The canvas starts fully transparent, so alpha 0 at a pixel proves that no figure touched it.
QImage render(const QList<AnnotationLayer::Shape>& shapes, QSize size = {200, 200}) {
  QImage image(size, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  QPainter painter(&image);
  AnnotationLayer::paintShapes(painter, shapes);
  painter.end();
  return image;
}

// `button` is the one that changed and `buttons` those held afterwards: a move passes NoButton for
// the first, a release leaves its own button out of the second. sendEvent delivers before
// returning, so callers can check the layer at once.
void send(QWidget* target, QEvent::Type type, QPointF pos, Qt::MouseButton button, Qt::MouseButtons buttons) {
  QMouseEvent event(type, pos, target->mapToGlobal(pos), button, buttons, Qt::NoModifier);
  QApplication::sendEvent(target, &event);
}

// Needs at least two points, since the first is taken off for the press and `last()` must still
// find one. The list is a copy, so the caller's stays whole. The release repeats the final move's
// position.
void drag(QWidget* target, QList<QPointF> points) {
  send(target, QEvent::MouseButtonPress, points.takeFirst(), Qt::LeftButton, Qt::LeftButton);
  const QPointF last = points.last();
  for (const QPointF& p : points) send(target, QEvent::MouseMove, p, Qt::NoButton, Qt::LeftButton);
  send(target, QEvent::MouseButtonRelease, last, Qt::LeftButton, Qt::NoButton);
}

void expectNear(QPointF actual, QPointF expected) {
  EXPECT_NEAR(actual.x(), expected.x(), 1e-9);
  EXPECT_NEAR(actual.y(), expected.y(), 1e-9);
}

TEST(AnnotationLayerTest, ArrowBarbsPointBackFromTheTip) {
  // Barbs are 14 long and open 0.5 radians from the shaft: about 12.29 back along it and 6.71 to
  // the side. With the tip at (50, 50) pointing right, the left barb ends near (37.71, 56.71),
  // lower on screen because y grows downwards.
  const qreal along = 14 * std::cos(0.5);
  const qreal across = 14 * std::sin(0.5);
  // A click without movement: theta 0, a head pointing right.
  auto [left, right] = AnnotationLayer::arrowBarbs({50, 50}, {50, 50});
  expectNear(left, {50 - along, 50 + across});
  expectNear(right, {50 - along, 50 - across});
  // Dragged straight down: theta pi/2, barbs reaching up from the tip.
  std::tie(left, right) = AnnotationLayer::arrowBarbs({50, 10}, {50, 80});
  expectNear(left, {50 - across, 80 - along});
  expectNear(right, {50 + across, 80 - along});
  EXPECT_NEAR(std::hypot(left.x() - 50, left.y() - 80), 14, 1e-9);
}

TEST(AnnotationLayerTest, ClickOnlyArrowPaintsJustTheHead) {
  AnnotationLayer layer;
  layer.selectTool(AnnoTool::arrow);
  send(&layer, QEvent::MouseButtonPress, {100, 100}, Qt::LeftButton, Qt::LeftButton);
  send(&layer, QEvent::MouseButtonRelease, {100, 100}, Qt::LeftButton, Qt::NoButton);
  ASSERT_EQ(layer.shapes().size(), 1);
  // The press alone stores the start twice, so a click already has both ends of a figure.
  EXPECT_EQ(layer.shapes()[0].points, (QList<QPointF>{{100, 100}, {100, 100}}));

  const QImage image = render(layer.shapes());
  const QColor red = AnnotationLayer::colors()[0];
  // Half the barb length, to sample the middle of each stroke: about (93.86, 103.36) and (93.86,
  // 96.64), which round to pixels (94, 103) and (94, 97).
  const qreal along = 7 * std::cos(0.5);
  const qreal across = 7 * std::sin(0.5);
  for (const QPointF mid : {QPointF(100 - along, 100 + across), QPointF(100 - along, 100 - across)}) {
    const QColor pixel = image.pixelColor(mid.toPoint());
    EXPECT_GT(pixel.alpha(), 200);
    EXPECT_EQ(pixel.rgb(), red.rgb());
  }
  EXPECT_EQ(image.pixelColor(110, 100).alpha(), 0);  // nothing ahead of the tip
  EXPECT_EQ(image.pixelColor(100 - 14, 100).alpha(), 0);  // and no shaft behind it
}

TEST(AnnotationLayerTest, RectangleDraggedBackwardsIsTheSameRectangle) {
  AnnotationLayer layer;
  layer.resize(200, 200);
  layer.selectTool(AnnoTool::rect);
  // The middle position leaves no trace: each move replaces the second corner. Corners stay in the
  // order dragged, so only the painted result is the same for both directions.
  drag(&layer, {{150, 120}, {90, 70}, {30, 40}});
  drag(&layer, {{30, 40}, {150, 120}});
  ASSERT_EQ(layer.shapes().size(), 2);
  EXPECT_EQ(layer.shapes()[0].points, (QList<QPointF>{{150, 120}, {30, 40}}));
  EXPECT_EQ(render({layer.shapes()[0]}), render({layer.shapes()[1]}));
  const QImage image = render({layer.shapes()[0]});
  EXPECT_GT(image.pixelColor(30, 80).alpha(), 200);   // left side stroked
  EXPECT_EQ(image.pixelColor(90, 80).alpha(), 0);     // never filled
}

TEST(AnnotationLayerTest, PenKeepsEveryPositionOfTheDrag) {
  AnnotationLayer layer;
  layer.resize(200, 200);
  // Pen is the tool without any selection. The start appears twice from the press, each move
  // appends one point, and the release adds none: 2 + 2 = 4.
  drag(&layer, {{10, 100}, {20, 110}, {30, 105}});
  ASSERT_EQ(layer.shapes().size(), 1);
  EXPECT_EQ(layer.shapes()[0].tool, AnnoTool::pen);
  EXPECT_EQ(layer.shapes()[0].points, (QList<QPointF>{{10, 100}, {10, 100}, {20, 110}, {30, 105}}));
  // Moving without a drag adds nothing.
  send(&layer, QEvent::MouseMove, {60, 60}, Qt::NoButton, Qt::NoButton);
  EXPECT_EQ(layer.shapes()[0].points.size(), 4);
}

TEST(AnnotationLayerTest, ToolbarChoicesApplyToTheNextFigureAndClearRemovesAll) {
  AnnotationLayer layer;
  layer.resize(400, 300);
  layer.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&layer));
  EXPECT_EQ(layer.toolbar()->pos(), QPoint(8, 8));
  EXPECT_EQ(toString(layer.tool()), QStringLiteral("AnnoTool.pen"));

  drag(&layer, {{100, 200}, {150, 250}});
  auto* rectButton = layer.findChild<QToolButton*>(QStringLiteral("AnnoTool.rect"));
  auto* yellow = layer.findChild<QAbstractButton*>(QStringLiteral("annotationColorffeb3b"));
  auto* red = layer.findChild<QAbstractButton*>(QStringLiteral("annotationColorf44336"));
  ASSERT_TRUE(rectButton && yellow && red);
  EXPECT_TRUE(red->isChecked());
  QTest::mouseClick(rectButton, Qt::LeftButton);
  QTest::mouseClick(yellow, Qt::LeftButton);
  EXPECT_TRUE(yellow->isChecked());
  EXPECT_FALSE(red->isChecked());

  // A copy, taken before the next drag, to show that later choices leave a finished figure's
  // points alone.
  const AnnotationLayer::Shape first = layer.shapes()[0];
  EXPECT_EQ(first.tool, AnnoTool::pen);
  EXPECT_EQ(first.color, AnnotationLayer::colors()[0]);
  drag(&layer, {{200, 200}, {250, 260}});
  ASSERT_EQ(layer.shapes().size(), 2);
  EXPECT_EQ(layer.shapes()[0].points, first.points);
  EXPECT_EQ(layer.shapes()[1].tool, AnnoTool::rect);
  EXPECT_EQ(layer.shapes()[1].color, AnnotationLayer::colors()[1]);
  layer.grab().save(qEnvironmentVariable("QV_TEST_ARTIFACTS", QStringLiteral(".")) + QStringLiteral("/annotation_layer.png"));

  auto* clear = layer.findChild<QToolButton*>(QStringLiteral("annotationClear"));
  ASSERT_NE(clear, nullptr);
  EXPECT_EQ(clear->toolTip(), QStringLiteral("پاک کردن"));
  QTest::mouseClick(clear, Qt::LeftButton);
  EXPECT_TRUE(layer.shapes().isEmpty());
  EXPECT_EQ(layer.tool(), AnnoTool::rect);  // selections survive a clear
}

}  // namespace
}  // namespace qv
