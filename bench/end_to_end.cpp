// End to end at 1920 x 1080: the development server (its own process) streams a private Xvfb
// on which a player shows a fixed sequence of pictures, over a real WebSocket into the console
// of this process (controller, session page and viewer on a second private Xvfb). Printed per
// stream: frames per second, console CPU per frame (getrusage of this process, which holds
// nothing else), UI-thread CPU per frame, viewer paints per second and arrival (frame message
// parsed) to flushed paint p50/p99; beside the decode-only cost of the same frames, kept as
// they arrived and decoded again afterwards in this process.
// Usage: end_to_end [seconds per stream, 10] [--offscreen]
//        end_to_end [seconds] --only key|tiles|scroll   (one stream)
//        end_to_end --play key|tiles|scroll   (the player; runs on the streamed display)
#include <turbojpeg.h>

#include <QLinearGradient>
#include <QTimer>

#include <dlfcn.h>

#include <cstring>

#include "codecs/frame_codec.h"
#include "live_console.h"
#include "quorvan_native.h"

using namespace qvbench;

namespace {

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
constexpr int kKeepFrames = 150;

// A desktop-like picture: gradient wallpaper, windows full of text; `variant` changes every
// line of text and the wallpaper's colours.
QImage desktop(int variant, QSize size = QSize(kWidth, kHeight)) {
  QImage image(size, QImage::Format_RGB32);
  QPainter p(&image);
  QLinearGradient wallpaper(0, 0, size.width(), size.height());
  wallpaper.setColorAt(0, QColor::fromHsv((variant * 67) % 360, 160, 110));
  wallpaper.setColorAt(1, QColor::fromHsv((variant * 67 + 150) % 360, 160, 90));
  p.fillRect(image.rect(), wallpaper);
  QFont font(QStringLiteral("DejaVu Sans Mono"));
  font.setPixelSize(13);
  p.setFont(font);
  const QRect windows[] = {{40, 40, 900, 640}, {700, 120, 1000, 560}, {300, 640, 1100, 400}};
  int line = variant * 97;
  for (const QRect& w : windows) {
    p.fillRect(w, QColor(250, 250, 250));
    p.fillRect(QRect(w.left(), w.top(), w.width(), 28), QColor(60, 60, 70));
    p.setPen(QColor(20, 20, 20));
    for (int y = w.top() + 46; y < w.bottom(); y += 16) {
      ++line;
      p.drawText(w.left() + 8, y,
                 QStringLiteral("%1  -rw-r--r--  1 root root  %2 Dec 15 03:%3 /usr/share/doc/lib%4/changelog.gz")
                     .arg(line, 5)
                     .arg(line * 31 % 90000, 6)
                     .arg(line % 60, 2, 10, QLatin1Char('0'))
                     .arg(line * 7919 % 100000));
    }
  }
  return image;
}

// Shows the sequence on the streamed display, a new picture every 16 ms:
//   key    four wholly different desktops in turn (every capture is a whole frame)
//   tiles  one desktop; a 512 x 384 terminal area gets new lines (12 tiles change)
//   scroll one desktop; an editor of 1600 x 880 scrolls by a line (screen content for H.264)
class Player : public QWidget {
 public:
  explicit Player(QString mode) : _mode(std::move(mode)) {
    setWindowFlag(Qt::FramelessWindowHint);
    setAttribute(Qt::WA_OpaquePaintEvent);
    for (int i = 0; i < (_mode == QLatin1String("key") ? 4 : 1); ++i) _desktops.push_back(desktop(i));
    if (_mode == QLatin1String("scroll")) _text = desktop(7, QSize(1600, 4000));
    connect(&_timer, &QTimer::timeout, this, [this] {
      ++_step;
      if (_mode == QLatin1String("key")) update();
      else if (_mode == QLatin1String("tiles")) update(kTerminal);
      else update(kEditor);
    });
    _timer.start(16);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    if (_mode == QLatin1String("key")) {
      p.drawImage(0, 0, _desktops[_step % _desktops.size()]);
      return;
    }
    p.drawImage(0, 0, _desktops[0]);
    if (_mode == QLatin1String("tiles")) {
      p.fillRect(kTerminal, Qt::black);
      p.setPen(QColor(200, 255, 200));
      QFont font(QStringLiteral("DejaVu Sans Mono"));
      font.setPixelSize(14);
      p.setFont(font);
      for (int i = 0; i < kTerminal.height() / 17; ++i) {
        p.drawText(kTerminal.left() + 4, kTerminal.top() + 15 + i * 17,
                   QStringLiteral("%1 $ make -j2 step %2 object %3.o").arg(_step, 7).arg(i).arg(_step * 13 + i));
      }
    } else {
      const int offset = (_step * 16) % (_text.height() - kEditor.height());
      p.drawImage(kEditor.topLeft(), _text, QRect(QPoint(0, offset), kEditor.size()));
    }
  }

 private:
  static constexpr QRect kTerminal{1280, 512, 512, 384};
  static constexpr QRect kEditor{160, 100, 1600, 880};
  QString _mode;
  std::vector<QImage> _desktops;
  QImage _text;
  QTimer _timer;
  int _step = 0;
};

int play(int argc, char** argv) {
  QApplication app(argc, argv);
  Player player(QString::fromLatin1(argv[2]));
  player.setGeometry(0, 0, kWidth, kHeight);
  player.show();
  return app.exec();
}

// libjpeg-turbo's decode of every region of the frames, ms per frame.
double jpegDecodeOnly(const std::vector<QByteArray>& frames) {
  tjhandle tj = tjInitDecompress();
  std::vector<unsigned char> out(static_cast<size_t>(kWidth) * kHeight * 4);
  const Clock::time_point start = Clock::now();
  for (const QByteArray& bytes : frames) {
    const qv::ScreenFrame frame = qv::FrameCodecCodec::decode(bytes);
    for (const qv::DirtyRegion& region : frame.regions) {
      const QByteArrayView data = region.data();
      int w = 0, h = 0, sub = 0, space = 0;
      const auto* jpeg = reinterpret_cast<const unsigned char*>(data.data());
      const auto size = static_cast<unsigned long>(data.size());
      if (tjDecompressHeader3(tj, jpeg, size, &w, &h, &sub, &space) != 0) continue;
      if (static_cast<size_t>(w) * h * 4 > out.size()) out.resize(static_cast<size_t>(w) * h * 4);
      tjDecompress2(tj, jpeg, size, out.data(), w, w * 4, h, TJPF_BGRX, TJFLAG_FASTDCT);
    }
  }
  const double ms = msSince(start);
  tjDestroy(tj);
  return frames.empty() ? 0 : ms / static_cast<double>(frames.size());
}

// The native library's H.264 decode with its colour conversion, from the stream's key frame,
// ms per frame: into one reused buffer where the library can do that, else its RGBA export.
using DecodeInto = int (*)(const uint8_t*, int, uint8_t*, int64_t, uint8_t**, int*, int*);
DecodeInto decodeInto() {
  return reinterpret_cast<DecodeInto>(dlsym(RTLD_DEFAULT, "qv_h264_dec_decode_into"));
}

double h264DecodeOnly(const std::vector<QByteArray>& frames) {
  if (qv_h264_dec_open() != 0) return 0;
  const DecodeInto into = decodeInto();
  std::vector<uint8_t> pixels(static_cast<size_t>(kWidth) * kHeight * 4);
  const Clock::time_point start = Clock::now();
  for (const QByteArray& bytes : frames) {
    const qv::ScreenFrame frame = qv::FrameCodecCodec::decode(bytes);
    for (const qv::DirtyRegion& region : frame.regions) {
      uint8_t* allocated = nullptr;
      int w = 0, h = 0;
      const QByteArrayView data = region.data();
      const auto* au = reinterpret_cast<const uint8_t*>(data.data());
      const int length = static_cast<int>(data.size());
      const int result = into ? into(au, length, pixels.data(), static_cast<int64_t>(pixels.size()), &allocated, &w, &h)
                              : qv_h264_dec_decode(au, length, &allocated, &w, &h);
      if (result == 0 && allocated) qv_free(allocated);
    }
  }
  const double ms = msSince(start);
  qv_h264_dec_close();
  return frames.empty() ? 0 : ms / static_cast<double>(frames.size());
}

struct Stream {
  const char* name;
  const char* playMode;
  const char* codec;
};

const char* verdict(bool ok) { return ok ? "PASS" : "MISS"; }

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::strcmp(argv[1], "--play") == 0) return play(argc, argv);
  double seconds = 10;
  bool offscreen = false;
  const char* only = nullptr;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--offscreen") == 0) offscreen = true;
    else if (std::strcmp(argv[i], "--only") == 0 && i + 1 < argc) only = argv[++i];
    else seconds = std::atof(argv[i]);
  }
  const std::string self = QFileInfo(QString::fromLocal8Bit(argv[0])).absoluteFilePath().toStdString();
  const std::string binDir = QFileInfo(QString::fromStdString(self)).absolutePath().toStdString();
  const std::string devserver = binDir + "/quorvan_devserver";
  const QString nativeLibrary = QString::fromStdString(binDir + "/libquorvan_native.so");

  Children children;
  const std::string streamed = startXvfb(children, kWidth, kHeight);
  std::string consoleDisplay;
  if (!offscreen) consoleDisplay = startXvfb(children, kWidth, kHeight);
  if (streamed.empty() || (!offscreen && consoleDisplay.empty())) {
    std::fprintf(stderr, "end_to_end: Xvfb did not start\n");
    return 1;
  }
  if (offscreen) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
  } else {
    qputenv("QT_QPA_PLATFORM", "xcb");
    qputenv("DISPLAY", QByteArray::fromStdString(consoleDisplay));
  }
  QApplication app(argc, argv);
  const double refresh = app.primaryScreen() ? app.primaryScreen()->refreshRate() : 60;

  std::printf("console on %s (%s), window 1280 x 800, %.0f s per stream, display refresh %.0f Hz; the host %s\n",
              offscreen ? "offscreen" : consoleDisplay.c_str(), offscreen ? "offscreen" : "Xvfb", seconds,
              refresh,
              serverHasOption(devserver, "--capture") ? "captures on X damage (its default)"
                                                      : "polls every 33 ms (tiles) or 66 ms (H.264)");
  std::printf("%-22s %7s %7s %8s %8s %8s %8s %8s %9s | %9s %9s\n", "stream", "offered", "shown",
              "cpu ms/f", "ui ms/f", "paints/s", "lat p50", "lat p99", "arr-shown", "decode ms", "decode/s");
  const Stream streams[] = {{"JPEG key frames", "key", "jpeg"},
                            {"JPEG changed tiles", "tiles", "jpeg"},
                            {"H.264 screen content", "scroll", "h264"}};
  std::vector<std::string> checks;
  for (const Stream& s : streams) {
    if (only && std::strcmp(only, s.playMode) != 0) continue;
    const pid_t player = children.start({self, "--play", s.playMode},
                                        {"DISPLAY=" + streamed, "QT_QPA_PLATFORM=xcb"});
    QTest::qWait(1500);
    const int port = freePort();
    const pid_t server = startDevServer(children, devserver, port, streamed, s.codec);
    if (server < 0) {
      std::fprintf(stderr, "end_to_end: the development server did not start\n");
      return 1;
    }
    LiveConsole::Figures f;
    std::vector<double> latencies;
    std::vector<QByteArray> kept;
    {
      LiveConsole console(port, nativeLibrary);
      if (!console.join(kKeepFrames)) {
        std::fprintf(stderr, "end_to_end: no picture from the host (%s)\n", s.name);
        return 1;
      }
      runFor(2000);  // past the first frames and the page's first layouts
      console.resetCounts();
      runFor(static_cast<int>(seconds * 1000));
      f = console.figures();
      latencies = console.latencies;
      kept = console.kept;
    }
    children.stop(server);
    children.stop(player);
    const bool h264 = std::strcmp(s.codec, "h264") == 0;
    const double decodeMs = h264 ? h264DecodeOnly(kept) : jpegDecodeOnly(kept);
    const double p50 = percentile(latencies, 0.5), p99 = percentile(latencies, 0.99);
    std::printf("%-22s %7.1f %7.1f %8.2f %8.2f %8.1f %8.1f %8.1f %9d | %9.2f %9.0f\n", s.name,
                f.arrived / f.seconds, f.fps(), f.cpuPerFrame(), f.uiPerFrame(), f.paintsPerSecond(), p50,
                p99, f.arrived - f.shown, decodeMs, decodeMs > 0 ? 1000 / decodeMs : 0);

    char line[256];
    auto check = [&](const char* what, double value, double limit, bool ok) {
      std::snprintf(line, sizeof line, "  %-22s %-46s %8.2f vs %8.2f  %s", s.name, what, value, limit,
                    verdict(ok));
      checks.emplace_back(line);
    };
    const double cpuRatio = decodeMs > 0 ? f.cpuPerFrame() / decodeMs : 0;
    // The host offers what it captures; the console can only be held to what it was given.
    const double reachable = std::min(f.arrived / f.seconds, decodeMs > 0 ? 1000 / decodeMs : 0);
    if (h264) {
      check("cpu/frame / (decode+conversion) <= 1.3", cpuRatio, 1.3, cpuRatio <= 1.3);
      check("ui-thread ms per frame <= 1", f.uiPerFrame(), 1.0, f.uiPerFrame() <= 1.0);
      check("fps >= 0.85 x min(offered, native decode rate)", f.fps(), 0.85 * reachable, f.fps() >= 0.85 * reachable);
    } else if (std::strcmp(s.playMode, "key") == 0) {
      check("cpu/frame / libjpeg-turbo decode <= 1.15", cpuRatio, 1.15, cpuRatio <= 1.15);
      check("fps >= 0.95 x min(offered, libjpeg-turbo rate)", f.fps(), 0.95 * reachable, f.fps() >= 0.95 * reachable);
    } else {
      std::snprintf(line, sizeof line, "  %-22s %-46s %8.2f (no target here)", s.name,
                    "cpu/frame / libjpeg-turbo decode", cpuRatio);
      checks.emplace_back(line);
    }
    check("arrival to screen p50 <= decode + 8 ms", p50, decodeMs + 8, p50 <= decodeMs + 8);
    check("arrival to screen p99 <= decode + 20 ms", p99, decodeMs + 20, p99 <= decodeMs + 20);
    check("viewer paints/s <= display refresh", f.paintsPerSecond(), refresh, f.paintsPerSecond() <= refresh);
  }
  std::printf("decode-only: libjpeg-turbo to BGRX (one thread) for JPEG; the native H.264 decode and conversion %s\n",
              decodeInto() ? "into a reused RGB32 buffer" : "to a new RGBA buffer");
  std::printf("offered: frames/s that arrived; shown: frames/s the console showed (arr-shown: frames dropped, give or take the ones in flight at the start); cpu: this process "
              "(user+system); ui: the UI thread's own CPU; latency in ms from the frame message's "
              "arrival to the end of the flush that painted it\n");
  std::printf("targets (the issue's ratios, measured in this run):\n");
  for (const std::string& c : checks) std::printf("%s\n", c.c_str());
  return 0;
}
