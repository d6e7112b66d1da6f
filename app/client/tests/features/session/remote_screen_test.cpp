#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
#include <QLabel>
#include <QPaintEvent>
#include <QScreen>
#include <QPainter>
#include <QTest>

#include <algorithm>
#include <functional>
#include <random>
#include <utility>
#include <vector>

#include "features/session/remote_screen.h"

namespace qv {
namespace {

using namespace std::chrono_literals;

// The picture the viewer reads and its damage, set by hand.
struct FakeScreen : RemoteScreenSource {
  std::optional<QImage> image;
  QRegion damaged;
  int64_t width = 0;
  int64_t height = 0;
  int64_t version = 0;
  int64_t count = 0;
  std::function<void()> changed;

  const QImage* picture() const override { return image ? &*image : nullptr; }
  QRegion takeDamage() override { return std::exchange(damaged, QRegion()); }
  int64_t remoteWidth() const override { return width; }
  int64_t remoteHeight() const override { return height; }
  int64_t frameVersion() const override { return version; }
  int64_t frameCount() const override { return count; }
  void subscribe(QObject*, std::function<void()> callback) override { changed = std::move(callback); }

  // A frame: `paint` writes into the picture and the damage grows by `where`; the viewer hears of
  // it as it would from the pipeline.
  void frame(const QRegion& where, const std::function<void(QPainter&)>& paint = {}) {
    if (paint) {
      QPainter p(&*image);
      paint(p);
    }
    damaged += where;
    ++version;
    ++count;
    if (changed) changed();
  }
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

TEST(ViewerGeometry, ActualSizePlacement) {
  // Smaller than the area: centred; larger: shifted by the scroll, clamped to what there is.
  expectRect(actualSizeRect({1000, 500}, 800, 400, {50, 50}), 100, 50, 900, 450);
  expectRect(actualSizeRect({1000, 500}, 1920, 1080, {0, 0}), 0, 0, 1920, 1080);
  expectRect(actualSizeRect({1000, 500}, 1920, 1080, {300, 100}), -300, -100, 1620, 980);
  expectRect(actualSizeRect({1000, 500}, 1920, 1080, {5000, -7}), -920, 0, 1000, 1080);
  expectRect(actualSizeRect({1000, 500}, 1920, 300, {100, 100}), -100, 100, 1820, 400);
  expectRect(actualSizeRect({1000, 500}, 1920, 1080, {0, 0}, 2), 20, 0, 980, 540);  // device pixels
  // Positions map through the shown rectangle: scrolled by (300, 100), widget (660, 440) is the
  // remote centre.
  const auto n = pointerToNormalized({660, 440}, actualSizeRect({1000, 500}, 1920, 1080, {300, 100}));
  ASSERT_TRUE(n);
  EXPECT_NEAR(n->x(), 0.5, 1e-9);
  EXPECT_NEAR(n->y(), 0.5, 1e-9);
  EXPECT_FALSE(pointerToNormalized({50, 250}, actualSizeRect({1000, 500}, 800, 400, {0, 0})));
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
 public:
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
  pointer.press({500, 250}, Qt::RightButton);
  pointer.release({500, 250}, Qt::RightButton);
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].type, InputType::mouseMove);
  EXPECT_EQ(sent[1], (InputEvent{InputType::mouseDown, 0.5, 0.5, MouseButton::right, 0, 0}));
  EXPECT_EQ(sent[2], (InputEvent{InputType::mouseUp, 0.5, 0.5, MouseButton::right, 0, 0}));

  // Presses and releases are never throttled and do not move the throttle's reference.
  sent.clear();
  pointer.press({500, 250}, Qt::MiddleButton);
  pointer.release({500, 250}, Qt::MiddleButton);
  ASSERT_EQ(sent.size(), 2u);  // same place: the move is filtered
  EXPECT_EQ(sent[0].button, MouseButton::middle);
  EXPECT_EQ(sent[1].type, InputType::mouseUp);
  sent.clear();
  pointer.press({20, 250}, Qt::LeftButton);  // outside: nothing at all
  pointer.release({20, 250}, Qt::LeftButton);
  EXPECT_TRUE(sent.empty());
}

// A drag that leaves the picture still releases the host's button, at the nearest edge.
TEST_F(PointerInputTest, ReleaseOutsideAfterAPressInsideIsClampedToTheEdge) {
  pointer.press({500, 250}, Qt::LeftButton);
  pointer.move({990, 600});
  pointer.release({990, 600}, Qt::LeftButton);
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[2], (InputEvent{InputType::mouseUp, 1, 1, MouseButton::left, 0, 0}));
  sent.clear();
  pointer.release({990, 600}, Qt::LeftButton);  // no press outstanding: dropped as before
  EXPECT_TRUE(sent.empty());
}

// Buttons held together: each release names its own button, a second press of a held button is
// not sent again, and whatever is still down is released at the last place the host saw.
TEST_F(PointerInputTest, EachButtonIsReleasedOnItsOwn) {
  pointer.press({500, 250}, Qt::LeftButton);
  pointer.press({500, 250}, Qt::RightButton);
  pointer.release({500, 250}, Qt::RightButton);
  pointer.release({500, 250}, Qt::LeftButton);
  std::vector<std::pair<InputType, MouseButton>> buttons;
  for (const InputEvent& e : sent) {
    if (e.type != InputType::mouseMove) buttons.emplace_back(e.type, e.button);
  }
  const std::vector<std::pair<InputType, MouseButton>> expected{{InputType::mouseDown, MouseButton::left},
                                                                {InputType::mouseDown, MouseButton::right},
                                                                {InputType::mouseUp, MouseButton::right},
                                                                {InputType::mouseUp, MouseButton::left}};
  EXPECT_EQ(buttons, expected);

  sent.clear();
  now += 1s;
  pointer.press({250, 125}, Qt::LeftButton);
  pointer.press({250, 125}, Qt::LeftButton);  // already down on the host
  pointer.press({250, 125}, Qt::BackButton);  // not a button the host knows
  pointer.press({250, 125}, Qt::MiddleButton);
  ASSERT_EQ(sent.size(), 3u);  // move, left down, middle down
  const InputEvent pressed = sent[1];
  sent.clear();
  pointer.releaseAll();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].type, InputType::mouseUp);
  EXPECT_EQ(sent[0].button, MouseButton::left);
  EXPECT_EQ(sent[0].x, pressed.x);  // where the host last saw the pointer
  EXPECT_EQ(sent[0].y, pressed.y);
  EXPECT_EQ(sent[1].button, MouseButton::middle);
  sent.clear();
  pointer.releaseAll();
  pointer.release({250, 125}, Qt::LeftButton);
  EXPECT_TRUE(sent.empty());
}

TEST_F(PointerInputTest, ScrollSendsRoundedWheel) {
  pointer.scroll(-100);
  pointer.scroll(0.3);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], (InputEvent{InputType::mouseWheel, 0, 0, MouseButton::left, 120, 0}));
}

class ViewerSurfaceTest : public ::testing::Test {
 public:
  FakeScreen screen;
  std::vector<InputEvent> sent;
  ViewerSurface viewer{&screen, [this](const InputEvent& e) { sent.push_back(e); }};

  void SetUp() override {
    viewer.resize(1000, 500);
    viewer.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&viewer));
  }

  // A picture of `w` x `h` with detail everywhere, shown and settled.
  void showDetailed(int w = 1920, int h = 1080) {
    screen.image = detailed(w, h, 0);
    screen.width = w;
    screen.height = h;
    const int paints = viewer.paints();
    screen.frame(QRect(0, 0, w, h));
    ASSERT_TRUE(QTest::qWaitFor([&] { return viewer.paints() > paints; }, 2000));
    QTest::qWait(50);
  }

  void showPicture() {
    screen.image = filled(1920, 1080, Qt::blue);
    screen.width = 1920;
    screen.height = 1080;
    screen.frame(QRect(0, 0, 1920, 1080));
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
  screen.count = 3;  // frames shown, but no picture yet
  viewer.refresh();
  EXPECT_TRUE(viewer.showsPlaceholder());
  EXPECT_EQ(icon->text(), QStringLiteral("desktop_windows"));
  showPicture();  // heard through the source, with nobody calling refresh()
  EXPECT_FALSE(viewer.showsPlaceholder());
}

TEST_F(ViewerSurfaceTest, RepaintsOnlyForANewFrameVersion) {
  showPicture();
  const int before = viewer.repaintRequests();
  viewer.refresh();  // a rebuild without a new frame
  viewer.refresh();
  EXPECT_EQ(viewer.repaintRequests(), before);
  screen.frame(QRect(0, 0, 10, 10));
  EXPECT_EQ(viewer.repaintRequests(), before + 1);

  RemoteScreenPainter a(nullptr, 0, 0, 7);
  RemoteScreenPainter b(nullptr, 1, 1, 7);
  RemoteScreenPainter c(nullptr, 0, 0, 8);
  EXPECT_FALSE(b.shouldRepaint(a));
  EXPECT_TRUE(c.shouldRepaint(a));
}

TEST_F(ViewerSurfaceTest, PaintsThePictureFitted) {
  showPicture();
  screen.frame(QRect(0, 0, 960, 540), [](QPainter& p) { p.fillRect(QRect(0, 0, 960, 540), Qt::red); });
  QImage canvas(1000, 500, QImage::Format_RGB32);
  canvas.fill(Qt::black);
  {
    QPainter p(&canvas);
    viewer.painter().paint(p, QSizeF(1000, 500));
  }
  EXPECT_EQ(canvas.pixelColor(20, 250), QColor(Qt::black));  // left of the picture
  EXPECT_EQ(canvas.pixelColor(100, 50), QColor(Qt::red));
  EXPECT_EQ(canvas.pixelColor(900, 450), QColor(Qt::blue));
  EXPECT_EQ(canvas.pixelColor(940, 100), QColor(Qt::blue));
}

namespace {

// The regions of the paint events a widget gets.
struct PaintSpy : QObject {
  std::vector<QRegion> regions;
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == QEvent::Paint) regions.push_back(static_cast<QPaintEvent*>(event)->region());
    return false;
  }
  QRegion all() {
    QRegion r;
    for (const QRegion& each : regions) r += each;
    regions.clear();
    return r;
  }
};

// A remote rectangle of a 1920 x 1080 screen where the 1000 x 500 viewer shows it: the fitted
// picture is 888.9 x 500 at x 55.6, 0.463 widget pixels a remote one.
QRect mappedIntoViewer(const QRect& remote) {
  const double scale = 500.0 / 1080.0;
  return QRectF(55.55 + remote.x() * scale, remote.y() * scale, remote.width() * scale, remote.height() * scale)
      .toAlignedRect();
}

// What the viewer shows is exactly one paint of the whole picture.
void expectShowsTheWholePicture(ViewerSurface& viewer, const FakeScreen& screen) {
  const QSize size = viewer.size();
  QImage reference(size, QImage::Format_RGB32);
  reference.fill(Qt::black);
  {
    QPainter p(&reference);
    RemoteScreenPainter(&*screen.image, screen.width, screen.height, screen.version).paint(p, QSizeF(size));
  }
  const QImage shown = viewer.grab().toImage().convertToFormat(QImage::Format_RGB32);
  ASSERT_EQ(shown.size(), reference.size());
  EXPECT_TRUE(shown == reference);
}

}  // namespace

// Frames faster than the display: their damage reaches the screen together, at most once per
// refresh, and only where it lies; what shows is what painting the whole picture gives.
TEST_F(ViewerSurfaceTest, PresentsOnlyTheDamageAtMostOncePerRefresh) {
  ASSERT_NO_FATAL_FAILURE(showDetailed());
  PaintSpy spy;
  viewer.installEventFilter(&spy);
  const auto present = [&](const QRect& where, int seed) {
    spy.regions.clear();
    screen.frame(where, [&](QPainter& p) { p.drawImage(where.topLeft(), detailed(where.width(), where.height(), seed)); });
    ASSERT_TRUE(QTest::qWaitFor([&] { return !spy.regions.empty(); }, 2000));
  };
  const auto mapped = mappedIntoViewer;
  const QRect region(960, 540, 128, 128);
  ASSERT_NO_FATAL_FAILURE(present(region, 7));
  const QRect painted = spy.regions.front().boundingRect();
  EXPECT_TRUE(painted.contains(mapped(region))) << painted.x() << "," << painted.y() << " " << painted.width();
  // Only where the region shows, with the pixel or two that scaling spreads it over.
  EXPECT_LE(painted.width(), mapped(region).width() + 6);
  EXPECT_LE(painted.height(), mapped(region).height() + 6);

  // Two frames before one presentation: both places are redrawn, and nothing far from them.
  const QRect first(100, 100, 40, 20);
  const QRect second(1500, 900, 40, 20);
  spy.regions.clear();
  screen.frame(first, [&](QPainter& p) { p.fillRect(first, Qt::yellow); });
  screen.frame(second, [&](QPainter& p) { p.fillRect(second, Qt::green); });
  QTest::qWait(60);
  QRegion region2 = spy.all();
  EXPECT_TRUE(region2.contains(mapped(first)) && region2.contains(mapped(second)));
  EXPECT_FALSE(region2.intersects(mapped(QRect(800, 500, 100, 100))));

  // A new frame without damage redraws nothing.
  screen.frame(QRegion());
  QTest::qWait(60);
  EXPECT_TRUE(spy.all().isEmpty());

  // A burst of frames, one every 2 ms for 200 ms: no more paints than display refreshes.
  const double rate = viewer.screen()->refreshRate();
  QElapsedTimer clock;
  clock.start();
  for (int i = 0; clock.elapsed() < 200; ++i) {
    const QRect where((i * 131) % 1800, (i * 71) % 1000, 64, 64);
    screen.frame(where, [&](QPainter& p) { p.drawImage(where.topLeft(), detailed(64, 64, i)); });
    QTest::qWait(2);
  }
  QTest::qWait(40);
  EXPECT_GE(spy.regions.size(), 2u);
  EXPECT_LE(static_cast<double>(spy.regions.size()), (clock.elapsed() / 1000.0) * rate + 2);

  // Changes at the edges, presented bit by bit: exactly one paint of the whole picture.
  screen.frame(QRect(0, 0, 3, 1080), [](QPainter& p) { p.fillRect(QRect(0, 0, 3, 1080), Qt::red); });
  screen.frame(QRect(1900, 1070, 20, 10), [](QPainter& p) { p.fillRect(QRect(1900, 1070, 20, 10), Qt::green); });
  QTest::qWait(60);
  expectShowsTheWholePicture(viewer, screen);
}

// Incremental redraws equal one full scaled paint at odd sizes and odd remote sizes, for changes
// of any place and size, presented one by one or gathered.
TEST_F(ViewerSurfaceTest, IncrementalRedrawEqualsAFullPaintAtOddSizes) {
  std::mt19937 random(27);
  const auto pick = [&](int below) { return static_cast<int>(random() % static_cast<unsigned>(below)); };
  for (const QSize& remote : {QSize(1366, 769), QSize(333, 1001)}) {
    for (const QSize& area : {QSize(777, 613), QSize(1001, 333)}) {
      SCOPED_TRACE(testing::Message() << remote.width() << "x" << remote.height() << " in " << area.width() << "x"
                                      << area.height());
      viewer.resize(area);
      ASSERT_NO_FATAL_FAILURE(showDetailed(remote.width(), remote.height()));
      for (int i = 0; i < 12; ++i) {
        const QRect where((i * 97) % remote.width(), (i * 61) % remote.height(), 1 + i * 7, 1 + i * 5);
        screen.frame(where, [&](QPainter& p) { p.drawImage(where.topLeft(), detailed(where.width(), where.height(), i)); });
        QTest::qWait(i % 3 == 0 ? 40 : 1);
      }
      QTest::qWait(60);
      expectShowsTheWholePicture(viewer, screen);
      for (int i = 0; i < 40; ++i) {
        const QRect where(pick(remote.width()), pick(remote.height()), 1 + pick(i % 4 == 0 ? 300 : 40),
                          1 + pick(i % 4 == 0 ? 300 : 40));
        screen.frame(where, [&](QPainter& p) { p.drawImage(where.topLeft(), detailed(where.width(), where.height(), i)); });
        QTest::qWait(pick(3) == 0 ? 20 : 0);
      }
      QTest::qWait(60);
      expectShowsTheWholePicture(viewer, screen);
    }
  }
}

// Any piece of a scaled picture, drawn in any order, equals one pass over all of it: shrunk or
// enlarged, placed at fractions of a pixel, partly beyond the target.
TEST(RemoteScreenPainterTest, ScaledPiecesEqualOnePass) {
  std::mt19937 random(4);
  const auto pick = [&](int below) { return static_cast<int>(random() % static_cast<unsigned>(below)); };
  const QImage picture = detailed(301, 177, 9);
  for (const QRectF& placed : {QRectF(3.3, 7.7, 190.1, 111.9), QRectF(-20.5, 0.25, 700.3, 411.6),
                               QRectF(0, 0, 301, 177), QRectF(10, 10, 0.4, 50)}) {
    SCOPED_TRACE(testing::Message() << placed.x() << "," << placed.y() << " " << placed.width() << "x" << placed.height());
    QImage whole(400, 300, QImage::Format_RGB32);
    scalePictureInto(picture, whole, placed, whole.rect());
    QImage pieces(400, 300, QImage::Format_RGB32);
    pieces.fill(Qt::magenta);
    for (int i = 0; i < 300; ++i) {
      scalePictureInto(picture, pieces, placed, QRect(pick(420) - 10, pick(320) - 10, 1 + pick(60), 1 + pick(60)));
    }
    // What no piece covered yet, in pieces of a row each.
    for (int y = 0; y < 300; ++y) {
      for (int x = 0; x < 400; ++x) {
        if (pieces.pixel(x, y) == QColor(Qt::magenta).rgb()) scalePictureInto(picture, pieces, placed, QRect(x, y, 1, 1));
      }
    }
    EXPECT_TRUE(pieces == whole);
  }
}

// The fitted picture is a bilinear one: close to Qt's smooth scaling of the same picture, on
// detail where neighbours differ by 37 levels and more, which a shift of half a pixel would show.
// Qt rounds its weights more coarsely when it enlarges, hence the wider margin there.
TEST(RemoteScreenPainterTest, ScalesLikeQtsSmoothScaling) {
  const std::pair<QSize, int> cases[] = {{QSize(1000, 500), 2}, {QSize(777, 613), 2}, {QSize(2500, 1500), 8}};
  for (const auto& [area, margin] : cases) {
    SCOPED_TRACE(testing::Message() << area.width() << "x" << area.height());
    const QImage picture = detailed(1366, 769, 5);
    QImage ours(area, QImage::Format_RGB32);
    ours.fill(Qt::black);
    QImage qts = ours;
    {
      QPainter p(&ours);
      RemoteScreenPainter(&picture, picture.width(), picture.height(), 1).paint(p, QSizeF(area));
    }
    {
      QPainter p(&qts);
      p.setRenderHint(QPainter::SmoothPixmapTransform, true);
      p.drawImage(fittedRect(QSizeF(area), picture.width(), picture.height()), picture, QRectF(picture.rect()));
    }
    const QRect inner = fittedRect(QSizeF(area), picture.width(), picture.height()).toRect().adjusted(1, 1, -1, -1);
    int worst = 0;
    for (int y = inner.top(); y <= inner.bottom(); ++y) {
      for (int x = inner.left(); x <= inner.right(); ++x) {
        const QRgb a = ours.pixel(x, y);
        const QRgb b = qts.pixel(x, y);
        worst = std::max({worst, std::abs(qRed(a) - qRed(b)), std::abs(qGreen(a) - qGreen(b)),
                          std::abs(qBlue(a) - qBlue(b))});
      }
    }
    EXPECT_LE(worst, margin);
    EXPECT_EQ(ours.pixel(0, 0) | qts.pixel(0, 0), qRgb(0, 0, 0));  // black around it
  }
}

// Actual size: remote pixels 1:1, centred when smaller, scrolled when larger; the pointer maps
// through the offset and a pointer resting at an edge scrolls the view.
TEST_F(ViewerSurfaceTest, ActualSizeShowsRemotePixelsOneToOne) {
  ASSERT_NO_FATAL_FAILURE(showDetailed(800, 400));
  viewer.setViewMode(ViewMode::actualSize);
  QTest::qWait(30);
  QImage shown = viewer.grab().toImage().convertToFormat(QImage::Format_RGB32);
  EXPECT_TRUE(shown.copy(100, 50, 800, 400) == *screen.image);
  EXPECT_EQ(shown.pixelColor(50, 250), QColor(Qt::black));
  // A damaged place redraws 1:1 too.
  const QRect where(10, 20, 30, 40);
  screen.frame(where, [&](QPainter& p) { p.fillRect(where, Qt::magenta); });
  QTest::qWait(60);
  shown = viewer.grab().toImage().convertToFormat(QImage::Format_RGB32);
  EXPECT_TRUE(shown.copy(100, 50, 800, 400) == *screen.image);

  ASSERT_NO_FATAL_FAILURE(showDetailed(1920, 1080));
  viewer.scrollTo({300, 100});
  QTest::qWait(30);
  shown = viewer.grab().toImage().convertToFormat(QImage::Format_RGB32);
  EXPECT_TRUE(shown == screen.image->copy(300, 100, 1000, 500));

  viewer.setInteractive(true);
  QTest::mousePress(&viewer, Qt::LeftButton, Qt::NoModifier, QPoint(660, 440));
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.back().type, InputType::mouseDown);
  EXPECT_NEAR(sent.back().x, 960.0 / 1920, 1e-9);
  EXPECT_NEAR(sent.back().y, 540.0 / 1080, 1e-9);
  QTest::mouseRelease(&viewer, Qt::LeftButton, Qt::NoModifier, QPoint(660, 440));

  // Resting at the right edge scrolls right until the picture's own edge, then stops.
  QTest::mouseMove(&viewer, QPoint(999, 250));
  ASSERT_TRUE(QTest::qWaitFor([&] { return viewer.scrollOffset().x() >= 920; }, 3000));
  EXPECT_EQ(viewer.scrollOffset(), QPointF(920, 100));
  QTest::mouseMove(&viewer, QPoint(500, 250));
  const QPointF settled = viewer.scrollOffset();
  QTest::qWait(50);
  EXPECT_EQ(viewer.scrollOffset(), settled);

  // Back to fitted: the whole picture scaled again.
  viewer.setViewMode(ViewMode::fitToWindow);
  QTest::qWait(30);
  expectShowsTheWholePicture(viewer, screen);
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

  // A button held when the viewer loses focus, is hidden or stops driving the host is released
  // there and then, not left down on the host.
  const std::vector<std::function<void()>> endings{
      [&] {
        QFocusEvent out(QEvent::FocusOut, Qt::ActiveWindowFocusReason);
        QCoreApplication::sendEvent(&viewer, &out);
      },
      [&] { viewer.hide(); },
      [&] { viewer.setInteractive(false); }};
  for (size_t i = 0; i < endings.size(); ++i) {
    viewer.show();
    viewer.setInteractive(true);
    sent.clear();
    QTest::mousePress(&viewer, Qt::LeftButton, Qt::NoModifier, QPoint(500, 250));
    endings[i]();
    ASSERT_FALSE(sent.empty()) << i;
    EXPECT_EQ(sent.back().type, InputType::mouseUp) << i;
    EXPECT_EQ(sent.back().button, MouseButton::left) << i;
    const size_t count = sent.size();
    QTest::mouseRelease(&viewer, Qt::LeftButton, Qt::NoModifier, QPoint(500, 250));
    EXPECT_EQ(sent.size(), count) << i;  // released once only
  }
  viewer.show();
  viewer.setInteractive(true);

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
