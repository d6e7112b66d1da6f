#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
#include <QLabel>
#include <QPaintEvent>
#include <QScreen>
#include <QPainter>
#include <QTest>

#include <functional>
#include <vector>

#include "features/session/remote_screen.h"

namespace qv {
namespace {

using namespace std::chrono_literals;

// The composition the viewer reads, set by hand.
struct FakeScreen : RemoteScreenSource {
  std::optional<QImage> image;
  QList<RemoteTile> tileList;
  int64_t width = 0;
  int64_t height = 0;
  int64_t version = 0;
  int64_t count = 0;
  std::optional<BaseChanges> changes;

  const QImage* baseImage() const override { return image ? &*image : nullptr; }
  const BaseChanges* baseChanges() const override { return changes ? &*changes : nullptr; }
  const QList<RemoteTile>& tiles() const override { return tileList; }
  int64_t remoteWidth() const override { return width; }
  int64_t remoteHeight() const override { return height; }
  int64_t frameVersion() const override { return version; }
  int64_t frameCount() const override { return count; }
};

QImage filled(int w, int h, QColor color) {
  QImage img(w, h, QImage::Format_RGB32);
  img.fill(color);
  return img;
}

// Detail everywhere, so a repaint that stops short of what scaling reaches leaves a seam.
QImage detailed(int w, int h, int seed) {
  QImage image(w, h, QImage::Format_RGB32);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) image.setPixel(x, y, qRgb((x * 37 + seed) % 256, (y * 53 + seed * 3) % 256, (x * y + seed) % 256));
  }
  return image;
}

void expectRect(const QRectF& r, double l, double t, double ri, double b) {
  EXPECT_NEAR(r.left(), l, 0.05);
  EXPECT_NEAR(r.top(), t, 0.05);
  EXPECT_NEAR(r.right(), ri, 0.05);
  EXPECT_NEAR(r.bottom(), b, 0.05);
}

TEST(ViewerGeometry, FittedRectangles) {
  expectRect(fittedRect({1000, 500}, 1920, 1080), 55.6, 0, 944.4, 500);
  expectRect(fittedRect({800, 800}, 1920, 1080), 0, 175, 800, 625);
  expectRect(fittedRect({640, 360}, 1920, 1080), 0, 0, 640, 360);
  expectRect(fittedRect({300, 200}, 0, 0), 0, 0, 300, 200);  // unknown size: the whole area
  expectRect(fittedRect({300, 200}, 1920, 0), 0, 0, 300, 200);
}

TEST(ViewerGeometry, PointerToNormalized) {
  struct Case {
    QPointF point;
    QSizeF size;
    int64_t rw, rh;
    std::optional<QPointF> expected;
  };
  const QRectF r = fittedRect({1000, 500}, 1920, 1080);
  const std::vector<Case> cases = {
      {{500, 250}, {1000, 500}, 1920, 1080, QPointF(0.5, 0.5)},
      {{20, 250}, {1000, 500}, 1920, 1080, std::nullopt},
      {{r.left(), 0}, {1000, 500}, 1920, 1080, QPointF(0, 0)},      // left and top edges: 0
      {{r.right(), 250}, {1000, 500}, 1920, 1080, std::nullopt},    // right edge: outside
      {{500, 500}, {1000, 500}, 1920, 1080, std::nullopt},          // bottom edge: outside
      {{400, 175}, {800, 800}, 1920, 1080, QPointF(0.5, 0)},
      {{150, 50}, {300, 200}, 0, 0, QPointF(0.5, 0.25)},            // no remote size yet
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.point.x() << "," << c.point.y());
    const auto n = pointerToNormalized(c.point, c.size, c.rw, c.rh);
    ASSERT_EQ(n.has_value(), c.expected.has_value());
    if (n) {
      EXPECT_NEAR(n->x(), c.expected->x(), 1e-9);
      EXPECT_NEAR(n->y(), c.expected->y(), 1e-9);
    }
  }
}

TEST(ViewerGeometry, WheelRounding) {
  EXPECT_EQ(wheelDeltaForScroll(-100), 120);
  EXPECT_EQ(wheelDeltaForScroll(100), -120);
  EXPECT_EQ(wheelDeltaForScroll(0.3), 0);
  EXPECT_EQ(wheelDeltaForScroll(1.25), -2);   // -1.5 rounds away from zero
  EXPECT_EQ(wheelDeltaForScroll(-1.25), 2);
}

// Pointer handling with a hand-driven clock over a 1000 × 500 area showing 1920 × 1080.
class PointerInputTest : public ::testing::Test {
 protected:
  std::vector<InputEvent> sent;
  std::chrono::steady_clock::time_point now = std::chrono::steady_clock::time_point{} + 1h;
  PointerInput pointer{[this](const InputEvent& e) { sent.push_back(e); }, [this] { return now; }};

  void SetUp() override {
    pointer.setSize({1000, 500});
    pointer.setRemoteSize(1920, 1080);
  }
};

TEST_F(PointerInputTest, MovesAreThrottledByTimeAndDistance) {
  pointer.move({500, 250});
  now += 5ms;
  pointer.move({700, 300});  // large but too soon
  now += 20ms;
  pointer.move({700.5, 300.2});  // 25 ms after the last sent move and far from it: sent
  ASSERT_EQ(sent.size(), 2u);
  now += 20ms;
  pointer.move({700.6, 300.3});  // < 0.0008 in both axes from the last sent: dropped
  now += 14ms;
  pointer.move({100, 100});  // 14 whole ms: dropped
  now += 1ms;
  pointer.move({100, 100});
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].type, InputType::mouseMove);
  EXPECT_NEAR(sent[0].x, 0.5, 1e-9);
  EXPECT_NEAR(sent[0].y, 0.5, 1e-9);
  pointer.move({10, 250});  // outside the picture
  EXPECT_EQ(sent.size(), 3u);
}

TEST_F(PointerInputTest, RightPressAndReleaseAtThePointer) {
  pointer.press({500, 250}, Qt::RightButton | Qt::LeftButton);
  pointer.release({500, 250});
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].type, InputType::mouseMove);
  EXPECT_EQ(sent[1], (InputEvent{InputType::mouseDown, 0.5, 0.5, MouseButton::right, 0, 0}));
  EXPECT_EQ(sent[2], (InputEvent{InputType::mouseUp, 0.5, 0.5, MouseButton::right, 0, 0}));

  // Presses and releases are never throttled and do not move the throttle's reference.
  sent.clear();
  pointer.press({500, 250}, Qt::MiddleButton);
  pointer.release({500, 250});
  ASSERT_EQ(sent.size(), 2u);  // same place: the move is filtered
  EXPECT_EQ(sent[0].button, MouseButton::middle);
  EXPECT_EQ(sent[1].type, InputType::mouseUp);
  sent.clear();
  pointer.press({20, 250}, Qt::LeftButton);  // outside: nothing at all
  pointer.release({20, 250});
  EXPECT_TRUE(sent.empty());
}

// A drag that leaves the picture still releases the host's button, at the nearest edge.
TEST_F(PointerInputTest, ReleaseOutsideAfterAPressInsideIsClampedToTheEdge) {
  pointer.press({500, 250}, Qt::LeftButton);
  pointer.move({990, 600});
  pointer.release({990, 600});
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[2], (InputEvent{InputType::mouseUp, 1, 1, MouseButton::left, 0, 0}));
  sent.clear();
  pointer.release({990, 600});  // no press outstanding: dropped as before
  EXPECT_TRUE(sent.empty());
}

TEST_F(PointerInputTest, ScrollSendsRoundedWheel) {
  pointer.scroll(-100);
  pointer.scroll(0.3);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], (InputEvent{InputType::mouseWheel, 0, 0, MouseButton::left, 120, 0}));
}

class ViewerSurfaceTest : public ::testing::Test {
 protected:
  FakeScreen screen;
  std::vector<InputEvent> sent;
  ViewerSurface viewer{&screen, [this](const InputEvent& e) { sent.push_back(e); }};

  void SetUp() override {
    viewer.resize(1000, 500);
    viewer.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&viewer));
  }

  // A 1920 x 1080 picture with detail everywhere and `tiles` over it, shown and settled.
  void showDetailed(const QList<RemoteTile>& tiles) {
    screen.image = detailed(1920, 1080, 0);
    screen.width = 1920;
    screen.height = 1080;
    screen.tileList = tiles;
    screen.count = 1;
    ++screen.version;
    viewer.refresh();
    ASSERT_TRUE(QTest::qWaitFor([&] { return viewer.paints() > 0; }, 2000));
    QTest::qWait(50);
  }

  void showPicture() {
    screen.image = filled(192, 108, Qt::blue);
    screen.width = 1920;
    screen.height = 1080;
    screen.count = 1;
    ++screen.version;
    viewer.refresh();
  }
};

TEST_F(ViewerSurfaceTest, PlaceholderUntilTheFirstPicture) {
  EXPECT_TRUE(viewer.showsPlaceholder());
  auto* icon = viewer.findChild<QLabel*>(QStringLiteral("viewerPlaceholderIcon"));
  ASSERT_NE(icon, nullptr);
  EXPECT_EQ(icon->text(), QStringLiteral("hourglass_empty"));
  if (const QString artifacts = qEnvironmentVariable("QV_TEST_ARTIFACTS"); !artifacts.isEmpty()) {
    QDir().mkpath(artifacts);
    viewer.grab().save(QDir(artifacts).filePath(QStringLiteral("viewer_placeholder.png")));
  }
  screen.count = 3;  // frames shown, but no base picture yet
  screen.tileList.append(RemoteTile{0, 0, 10, 10, filled(10, 10, Qt::red)});
  viewer.refresh();
  EXPECT_TRUE(viewer.showsPlaceholder());
  EXPECT_EQ(icon->text(), QStringLiteral("desktop_windows"));
  showPicture();
  EXPECT_FALSE(viewer.showsPlaceholder());
}

TEST_F(ViewerSurfaceTest, RepaintsOnlyForANewFrameVersion) {
  showPicture();
  const int before = viewer.repaintRequests();
  viewer.refresh();  // a rebuild without a new frame
  viewer.refresh();
  EXPECT_EQ(viewer.repaintRequests(), before);
  ++screen.version;
  viewer.refresh();
  EXPECT_EQ(viewer.repaintRequests(), before + 1);

  RemoteScreenPainter a(nullptr, nullptr, 0, 0, 7);
  RemoteScreenPainter b(nullptr, nullptr, 1, 1, 7);
  RemoteScreenPainter c(nullptr, nullptr, 0, 0, 8);
  EXPECT_FALSE(b.shouldRepaint(a));
  EXPECT_TRUE(c.shouldRepaint(a));
}

TEST_F(ViewerSurfaceTest, PaintsBaseAndTilesFittedNewestOnTop) {
  showPicture();
  // Two overlapping tiles: the newer one (green) covers the older (red) where they meet.
  screen.tileList = {RemoteTile{0, 0, 960, 540, filled(8, 8, Qt::red)},
                     RemoteTile{480, 270, 960, 540, filled(8, 8, Qt::green)}};
  QImage canvas(1000, 500, QImage::Format_RGB32);
  canvas.fill(Qt::black);
  {
    QPainter p(&canvas);
    viewer.painter().paint(p, QSizeF(1000, 500));
  }
  EXPECT_EQ(canvas.pixelColor(20, 250), QColor(Qt::black));         // left of the picture
  EXPECT_EQ(canvas.pixelColor(100, 50), QColor(Qt::red));           // old tile only
  EXPECT_EQ(canvas.pixelColor(400, 200), QColor(Qt::green));        // overlap: newest wins
  EXPECT_EQ(canvas.pixelColor(900, 450), QColor(Qt::blue));         // base picture
  EXPECT_EQ(canvas.pixelColor(940, 100), QColor(Qt::blue));
}

// Tiles under newer opaque tiles are skipped; the picture must be exactly what painting every
// tile in order gives, at odd scales, with see-through tiles and tiles that overlap partly.
TEST(RemoteScreenPainterTest, SkippingCoveredTilesChangesNoPixel) {
  const QImage base = filled(96, 54, Qt::blue);
  QList<RemoteTile> tiles;
  QImage seeThrough(16, 16, QImage::Format_ARGB32);
  seeThrough.fill(QColor(255, 0, 0, 100));
  for (int round = 0; round < 3; ++round) {
    for (int y = 0; y < 1080; y += 128) {
      for (int x = 0; x < 1920; x += 128) {
        QImage picture(8, 8, QImage::Format_RGB32);
        picture.fill(QColor((x / 128 * 17 + round * 50) % 256, (y / 128 * 29) % 256, round * 80));
        picture.setPixelColor(3, 3, Qt::white);  // detail that bilinear sampling spreads
        tiles.append(RemoteTile{x, y, 128, 128, picture});
      }
    }
    tiles.append(RemoteTile{300, 200, 333, 170, seeThrough});  // covers nothing
    tiles.append(RemoteTile{1000, 500, 97, 61, filled(5, 5, Qt::yellow)});
  }
  for (const QSize& size : {QSize(1280, 720), QSize(1000, 500), QSize(777, 613), QSize(1920, 1080)}) {
    SCOPED_TRACE(testing::Message() << size.width() << "x" << size.height());
    QImage fast(size, QImage::Format_RGB32);
    fast.fill(Qt::black);
    {
      QPainter p(&fast);
      RemoteScreenPainter(&base, &tiles, 1920, 1080, 1).paint(p, QSizeF(size));
    }
    // Every picture in order, as the composition is defined.
    QImage reference(size, QImage::Format_RGB32);
    reference.fill(Qt::black);
    {
      QPainter p(&reference);
      p.setRenderHint(QPainter::SmoothPixmapTransform, true);
      const QRectF r = fittedRect(QSizeF(size), 1920, 1080);
      p.drawImage(r, base, QRectF(base.rect()));
      const double sx = r.width() / 1920, sy = r.height() / 1080;
      for (const RemoteTile& t : tiles) {
        p.drawImage(QRectF(QPointF(r.left() + t.x * sx, r.top() + t.y * sy),
                           QPointF(r.left() + (t.x + t.width) * sx, r.top() + (t.y + t.height) * sy)),
                    t.image, QRectF(t.image.rect()));
      }
    }
    EXPECT_TRUE(fast == reference);
  }
}

namespace {

// The regions of the paint events a widget gets.
struct PaintSpy : QObject {
  std::vector<QRegion> regions;
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == QEvent::Paint) regions.push_back(static_cast<QPaintEvent*>(event)->region());
    return false;
  }
};

// A remote rectangle of a 1920 x 1080 screen where the 1000 x 500 viewer shows it: the fitted
// picture is 888.9 x 500 at x 55.6, 0.463 widget pixels a remote one.
QRect mappedIntoViewer(const QRect& remote) {
  const double scale = 500.0 / 1080.0;
  return QRectF(55.55 + remote.x() * scale, remote.y() * scale, remote.width() * scale, remote.height() * scale)
      .toAlignedRect();
}

// What the viewer shows is exactly one paint of the whole composition.
void expectShowsTheWholeComposition(ViewerSurface& viewer, const FakeScreen& screen) {
  QImage reference(1000, 500, QImage::Format_RGB32);
  reference.fill(Qt::black);
  {
    QPainter p(&reference);
    RemoteScreenPainter(&*screen.image, &screen.tileList, 1920, 1080, screen.version).paint(p, QSizeF(1000, 500));
  }
  const QImage shown = viewer.grab().toImage().convertToFormat(QImage::Format_RGB32);
  ASSERT_EQ(shown.size(), reference.size());
  EXPECT_TRUE(shown == reference);
}

}  // namespace

// Frames faster than the display: their changes reach the screen together, at most once per
// refresh, and only where the tiles lie; what shows is what painting everything gives.
TEST_F(ViewerSurfaceTest, PresentsOnlyWhatChangedAtMostOncePerRefresh) {
  ASSERT_NO_FATAL_FAILURE(showDetailed({}));
  PaintSpy spy;
  viewer.installEventFilter(&spy);
  const auto present = [&](const std::function<void()>& change) {
    change();
    ++screen.version;
    ++screen.count;
    viewer.refresh();
    spy.regions.clear();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !spy.regions.empty(); }, 2000));
  };
  const auto mapped = mappedIntoViewer;
  const QRect tile(960, 540, 128, 128);
  present([&] { screen.tileList.append(RemoteTile{tile.x(), tile.y(), 128, 128, detailed(100, 100, 7)}); });
  const QRect painted = spy.regions.front().boundingRect();
  EXPECT_TRUE(painted.contains(mapped(tile))) << painted.x() << "," << painted.y() << " " << painted.width();
  EXPECT_LE(painted.width(), mapped(tile).width() + 6);
  EXPECT_LE(painted.height(), mapped(tile).height() + 6);

  // An evicted tile shows the base picture again where it lay.
  const QRect older(100, 100, 64, 64);
  present([&] { screen.tileList.prepend(RemoteTile{older.x(), older.y(), 64, 64, detailed(64, 64, 9)}); });
  present([&] { screen.tileList.removeFirst(); });
  EXPECT_TRUE(spy.regions.front().boundingRect().contains(mapped(older)));

  // A burst of frames, one every 2 ms for 200 ms: no more paints than display refreshes.
  const double rate = viewer.screen()->refreshRate();
  spy.regions.clear();
  QElapsedTimer clock;
  clock.start();
  for (int i = 0; clock.elapsed() < 200; ++i) {
    screen.tileList.append(RemoteTile{(i * 131) % 1800, (i * 71) % 1000, 64, 64, detailed(32, 32, i)});
    ++screen.version;
    viewer.refresh();
    QTest::qWait(2);
  }
  QTest::qWait(40);
  EXPECT_GE(spy.regions.size(), 2u);
  EXPECT_LE(static_cast<double>(spy.regions.size()), (clock.elapsed() / 1000.0) * rate + 2);

  // Presented bit by bit, the picture is exactly what painting the whole composition gives.
  expectShowsTheWholeComposition(viewer, screen);
}

// A new whole picture (H.264, a key frame) redraws only where it differs from the one shown,
// under tiles that stay, and the result is exactly a full paint; an identical one redraws
// nothing.
TEST_F(ViewerSurfaceTest, ANewWholePictureRedrawsOnlyWhereItDiffers) {
  ASSERT_NO_FATAL_FAILURE(showDetailed({RemoteTile{200, 300, 128, 128, detailed(128, 128, 5)}}));
  PaintSpy spy;
  viewer.installEventFilter(&spy);
  const auto present = [&](QImage picture) {
    screen.image = std::move(picture);
    ++screen.version;
    ++screen.count;
    spy.regions.clear();
    viewer.refresh();
    QTest::qWait(60);
  };
  const auto mapped = mappedIntoViewer;

  QImage next = screen.image->copy();
  const QRect typed(1500, 700, 40, 20);
  {
    QPainter p(&next);
    p.fillRect(typed, Qt::yellow);
  }
  present(next);
  ASSERT_FALSE(spy.regions.empty());
  const QRect painted = spy.regions.front().boundingRect();
  EXPECT_TRUE(painted.contains(mapped(typed)));
  // Compared in chunks of 64 pixels and bands of 16 rows.
  EXPECT_TRUE(mapped(typed.adjusted(-64, -16, 64, 16)).adjusted(-3, -3, 3, 3).contains(painted))
      << painted.x() << "," << painted.y() << " " << painted.width() << "x" << painted.height();

  present(next.copy());  // the same pixels in a picture of its own
  EXPECT_TRUE(spy.regions.empty());

  // Changes at the edges and under the tile.
  QImage edges = next.copy();
  {
    QPainter p(&edges);
    p.fillRect(QRect(0, 0, 3, 1080), Qt::red);
    p.fillRect(QRect(1900, 1070, 20, 10), Qt::green);
    p.fillRect(QRect(250, 350, 10, 10), Qt::white);
  }
  present(edges);
  expectShowsTheWholeComposition(viewer, screen);
}

// Changes the source already knows (the H.264 decoder compares on its own thread) are taken as
// they are, gathered over the pictures between two presentations; a picture whose chain of
// changes breaks is compared with the one shown.
TEST_F(ViewerSurfaceTest, KnownChangesOfNewPicturesAreTakenWithoutComparing) {
  ASSERT_NO_FATAL_FAILURE(showDetailed({}));
  PaintSpy spy;
  viewer.installEventFilter(&spy);
  const auto next = [&](const QRect& changed, const QRect& declared, bool chained = true) {
    QImage picture = screen.image->copy();
    QPainter(&picture).fillRect(changed, Qt::yellow);
    const qint64 from = chained ? screen.image->cacheKey() : 0;
    screen.image = std::move(picture);
    screen.changes = BaseChanges{from, screen.image->cacheKey(), QRegion(declared)};
    ++screen.version;
    ++screen.count;
    viewer.refresh();
  };
  const auto painted = [&] {
    QTest::qWait(60);
    QRegion all;
    for (const QRegion& r : spy.regions) all += r;
    spy.regions.clear();
    return all;
  };
  const auto mapped = mappedIntoViewer;

  // Two pictures before one presentation: both changes are redrawn, and nothing far from them.
  const QRect first(100, 100, 40, 20);
  const QRect second(1500, 900, 40, 20);
  next(first, first);
  next(second, second);
  QRegion region = painted();
  EXPECT_TRUE(region.contains(mapped(first)) && region.contains(mapped(second)));
  EXPECT_FALSE(region.intersects(mapped(QRect(800, 500, 100, 100))));
  expectShowsTheWholeComposition(viewer, screen);

  // What is declared is what is redrawn, even where comparing would find nothing.
  const QRect declared(900, 400, 60, 60);
  next(QRect(), declared);
  region = painted();
  EXPECT_TRUE(region.contains(mapped(declared)));

  // A picture that does not follow the one before: compared, so its change still shows.
  const QRect unchained(300, 700, 40, 20);
  next(unchained, QRect(), false);
  region = painted();
  EXPECT_TRUE(region.contains(mapped(unchained)));
  expectShowsTheWholeComposition(viewer, screen);
}

TEST_F(ViewerSurfaceTest, MouseReachesTheHostOnlyWhenInteractive) {
  showPicture();
  QTest::mouseClick(&viewer, Qt::LeftButton, Qt::NoModifier, QPoint(500, 250));
  QTest::mouseMove(&viewer, QPoint(600, 300));
  EXPECT_TRUE(sent.empty());

  viewer.setInteractive(true);
  QTest::mousePress(&viewer, Qt::RightButton, Qt::NoModifier, QPoint(500, 250));
  QTest::mouseRelease(&viewer, Qt::RightButton, Qt::NoModifier, QPoint(500, 250));
  ASSERT_GE(sent.size(), 2u);
  EXPECT_EQ(sent[sent.size() - 2].type, InputType::mouseDown);
  EXPECT_EQ(sent[sent.size() - 2].button, MouseButton::right);
  EXPECT_EQ(sent.back().type, InputType::mouseUp);
  EXPECT_NEAR(sent.back().x, 0.5, 0.002);

  sent.clear();
  QWheelEvent wheel(QPointF(500, 250), viewer.mapToGlobal(QPointF(500, 250)), QPoint(),
                    QPoint(0, 120), Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
  QCoreApplication::sendEvent(&viewer, &wheel);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].wheelDelta, 120);  // one notch away from the user

  viewer.setInteractive(false);
  sent.clear();
  QCoreApplication::sendEvent(&viewer, &wheel);
  QTest::mouseClick(&viewer, Qt::LeftButton, Qt::NoModifier, QPoint(500, 250));
  EXPECT_TRUE(sent.empty());
}

}  // namespace
}  // namespace qv
