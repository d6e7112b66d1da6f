// The console's frame path at 1920 x 1080, beside libjpeg-turbo's own single-thread decode of
// the same pictures measured in the same run:
//   Base64 text as the hub delivers it -> bytes -> queue -> parse -> decode -> composition
// for JPEG key frames and for changed-region frames of 128-pixel tiles; then the time to paint
// the whole picture, and the rows of one region, into a 1280 x 720 viewer. Each row also
// gives the process's CPU per frame (user + system), the UI thread's CPU per frame and the
// viewer's paints per second (the viewer is shown at 1104 x 621, fitted); H.264 1080p screen
// content runs the same path beside the native decode and conversion alone.
// Usage: frame_pipeline [frames per run] [key|tiles|tiles1|h264|paint: that row alone, for a profiler]
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>
#include <time.h>
#include <turbojpeg.h>

#include "quorvan_native.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QLinearGradient>
#include <QPainter>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <vector>

#include "features/session/native_decoder.h"
#include "features/session/operator_controller.h"
#include "features/session/picture_decoder.h"
#include "features/session/remote_screen.h"
#include "features/session/stream_memory.h"
#include "frame_bytes.h"

using Clock = std::chrono::steady_clock;

namespace {

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
constexpr int kTile = 128;
constexpr int kTilesPerFrame = 12;  // a typing burst plus a moving pointer's worth of change
// Regions drawn before the region frames are timed, as in a session that has run a while.
constexpr size_t kWarmUpRegions = 4000;
constexpr int kQuality = 75;

// A desktop-like picture: gradient wallpaper, a few windows full of text.
QImage desktop(int variant) {
  QImage image(kWidth, kHeight, QImage::Format_RGB32);
  QPainter p(&image);
  QLinearGradient wallpaper(0, 0, kWidth, kHeight);
  wallpaper.setColorAt(0, QColor(30, 60, 110));
  wallpaper.setColorAt(1, QColor(120, 40, 90));
  p.fillRect(image.rect(), wallpaper);
  QFont font(QStringLiteral("DejaVu Sans Mono"));
  font.setPixelSize(13);
  p.setFont(font);
  const QRect windows[] = {{40, 40, 900, 640}, {700, 120, 1000, 560}, {300, 640, 1100, 400}};
  int line = variant * 7;
  for (const QRect& w : windows) {
    p.fillRect(w, QColor(250, 250, 250));
    p.fillRect(QRect(w.left(), w.top(), w.width(), 28), QColor(60, 60, 70));
    p.setPen(QColor(20, 20, 20));
    for (int y = w.top() + 46; y < w.bottom(); y += 16) {
      ++line;
      p.drawText(w.left() + 8, y,
                 QStringLiteral("%1  drwxr-xr-x  2 root root  4096 Dec 15 03:%2 /usr/share/doc/lib%3-dev")
                     .arg(line, 5)
                     .arg(line % 60, 2, 10, QLatin1Char('0'))
                     .arg(line * 7919 % 100000));
    }
  }
  return image;
}

QByteArray compress(tjhandle tj, const QImage& image) {
  unsigned char* out = nullptr;
  unsigned long size = 0;
  tjCompress2(tj, image.constBits(), image.width(), static_cast<int>(image.bytesPerLine()),
              image.height(), TJPF_BGRX, &out, &size, TJSAMP_420, kQuality, TJFLAG_FASTDCT);
  QByteArray bytes(reinterpret_cast<const char*>(out), static_cast<qsizetype>(size));
  tjFree(out);
  return bytes;
}

using qv::test::Region;

// A screen frame of the wire format: codec jpeg (3), the key flag, the regions.
QByteArray screenFrame(bool key, const std::vector<Region>& regions) {
  return qv::test::frame(3, key, kWidth, kHeight, regions);
}

// Seconds per frame for libjpeg-turbo alone: every region of every frame decoded to BGRA on
// this thread, one pass.
double rawDecodeSeconds(tjhandle tj, const std::vector<std::vector<Region>>& frames) {
  static std::vector<unsigned char> pixels(static_cast<size_t>(kWidth) * kHeight * 4);
  const auto start = Clock::now();
  for (const auto& regions : frames) {
    for (const Region& r : regions) {
      int w = 0, h = 0, sub = 0, space = 0;
      tjDecompressHeader3(tj, reinterpret_cast<const unsigned char*>(r.data.constData()),
                          static_cast<unsigned long>(r.data.size()), &w, &h, &sub, &space);
      tjDecompress2(tj, reinterpret_cast<const unsigned char*>(r.data.constData()),
                    static_cast<unsigned long>(r.data.size()), pixels.data(), w, w * 4, h, TJPF_BGRA, 0);
    }
  }
  return std::chrono::duration<double>(Clock::now() - start).count() / static_cast<double>(frames.size());
}

// Seconds per frame through the console, one pass: each frame enters as the Base64 text of a
// hub event, with at most three frames outstanding (below the queue bound, as an
// acknowledgement-paced host keeps it), until the controller has shown them all.
double consoleSeconds(qv::OperatorController& controller, const std::vector<std::string>& texts) {
  QEventLoop loop;
  QObject::connect(&qv::OperatorControllerParts::pipeline(controller), &qv::FramePipeline::pictureChanged, &loop, &QEventLoop::quit);
  const int64_t base = qv::OperatorControllerParts::pipeline(controller).frameCount();
  const auto total = static_cast<int64_t>(texts.size());
  size_t next = 0;
  const auto start = Clock::now();
  while (qv::OperatorControllerParts::pipeline(controller).frameCount() - base < total) {
    const int64_t shownBefore = qv::OperatorControllerParts::pipeline(controller).frameCount();
    while (next < texts.size() && static_cast<int64_t>(next) - (qv::OperatorControllerParts::pipeline(controller).frameCount() - base) < 3) {
      controller.receiveFrameText(texts[next++]);  // the event's text where the hub message holds it
    }
    // A decode that finished before it was awaited shows its frame right here, without the
    // event loop: waiting then would wait for a notification that already came.
    if (qv::OperatorControllerParts::pipeline(controller).frameCount() == shownBefore) {
      loop.exec();
    }
  }
  return std::chrono::duration<double>(Clock::now() - start).count() / static_cast<double>(total);
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

double processCpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

double threadCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + t.tv_nsec / 1e9;
}

// The viewer as the session page shows it, counting the paints it really does.
class Viewer : public QObject {
 public:
  explicit Viewer(qv::OperatorController& controller)
      : surface(&qv::OperatorControllerParts::pipeline(controller), [](const qv::InputEvent&) {}) {
    surface.resize(1104, 621);
    surface.installEventFilter(this);
    surface.show();  // it follows the pipeline by itself
  }
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == QEvent::Paint) {
      ++paints;
    }
    return false;
  }
  qv::ViewerSurface surface;
  int64_t paints = 0;
};

// CPU and paints over a stretch of console passes.
struct Usage {
  double wall = 0, process = 0, uiThread = 0, raw = 0;
  int64_t paints = 0, frames = 0;
  void add(const Usage& pass) {
    wall += pass.wall;
    process += pass.process;
    uiThread += pass.uiThread;
    paints += pass.paints;
    frames += pass.frames;
  }
  void print(const char* what) const {
    std::printf("| %-38s | %7.2f ms | %7.2f ms | %7.2f ms | %4.2f | %7.0f |\n", what, 1e3 * process / frames,
                1e3 * raw / frames, 1e3 * uiThread / frames, process / raw, paints / wall);
  }
};

// The CPU this thread spends in `run`, in seconds.
template <typename Run>
double threadCpu(Run run) {
  const double start = threadCpuSeconds();
  run();
  return threadCpuSeconds() - start;
}

template <typename Run>
Usage measureUsage(Viewer& viewer, int64_t frames, Run run) {
  Usage u;
  const auto start = Clock::now();
  const double process = processCpuSeconds();
  const double ui = threadCpuSeconds();
  const int64_t paints = viewer.paints;
  run();
  // The last frame's paint belongs to the run.
  QCoreApplication::processEvents();
  u.wall = std::chrono::duration<double>(Clock::now() - start).count();
  u.process = processCpuSeconds() - process;
  u.uiThread = threadCpuSeconds() - ui;
  u.paints = viewer.paints - paints;
  u.frames = frames;
  return u;
}

std::vector<Usage> usageRows;
std::vector<std::string> usageNames;

// Console and raw passes alternate, so both see the same machine; the ratio is taken per pair.
// Prints the row and keeps its usage; returns the raw passes' seconds per frame.
// Runs `pass` on a thread of the decoding pool and waits: the console decodes there, and on a
// machine whose cores run at different speeds a raw pass on the UI thread's core would measure
// the core, not the work.
template <typename Pass>
double onDecodingThread(Pass pass) {
  // Not QFuture::result(): it runs a job that has not started yet on the waiting thread.
  std::promise<double> done;
  qv::pictureDecodingPool()->start([&] { done.set_value(pass()); });
  return done.get_future().get();
}

// With `split`, the process's first thread (the UI thread) runs on the first CPU and every other
// thread, the decoding pool's among them, on the second; without, all on all. False when there
// are fewer than two CPUs or the affinity cannot be set.
bool pinThreads(bool split) {
  cpu_set_t all, first, rest;
  CPU_ZERO(&all);
  CPU_ZERO(&first);
  CPU_ZERO(&rest);
  if (sched_getaffinity(0, sizeof all, &all) != 0 || CPU_COUNT(&all) < 2) {
    return false;
  }
  int seen = 0;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &all)) {
      CPU_SET(cpu, seen++ == 0 ? &first : &rest);
    }
  }
  if (!split) {
    // Everything back on every CPU the process may use.
    CPU_OR(&first, &first, &rest);
    rest = first;
  }
  // Pool threads started later inherit the UI thread's set, so each is pinned as it is now: the
  // pool is warmed first so that its threads exist.
  onDecodingThread([] { return 0.0; });
  const pid_t ui = getpid();
  bool ok = sched_setaffinity(ui, sizeof first, &first) == 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    const pid_t tid = static_cast<pid_t>(std::atoi(entry.path().filename().c_str()));
    if (tid != ui) {
      ok = sched_setaffinity(tid, sizeof rest, &rest) == 0 && ok;
    }
  }
  return ok;
}

template <typename Raw>
std::vector<double> pairedPasses(const char* what, qv::OperatorController& controller, Viewer& viewer,
                                 const std::vector<std::string>& texts, Raw rawPass) {
  std::vector<double> console, raw, ratio;
  Usage usage;
  for (int pair = 0; pair < 7; ++pair) {
    const Usage pass = measureUsage(viewer, static_cast<int64_t>(texts.size()), [&] {
      console.push_back(consoleSeconds(controller, texts));
    });
    usage.add(pass);
    usage.raw += onDecodingThread([&] { return threadCpu([&] { raw.push_back(rawPass()); }); });
    ratio.push_back(raw.back() / console.back());
  }
  usageRows.push_back(usage);
  usageNames.emplace_back(what);
  std::printf("| %-38s | %9.1f | %9.1f | %5.1f %% |\n", what, 1.0 / median(console), 1.0 / median(raw),
              100.0 * median(ratio));
  return raw;
}

void row(const char* what, const std::vector<std::string>& texts,
         const std::vector<std::vector<Region>>& frames, tjhandle tj, bool fillComposition) {
  qv::OperatorControllerOptions options;
  options.h264Decoder = nullptr;
  qv::OperatorController controller(qv::AppConfig(QStringLiteral("http://127.0.0.1:9")),
                                    [] { return QString(); }, options);
  Viewer viewer(controller);
  // Warms the threads and the caches; region frames run a few thousand regions first, as in a
  // session that has run a while (a process's first regions land in fresh memory).
  std::vector<std::string> warmUp = texts;
  while (fillComposition && warmUp.size() * static_cast<size_t>(kTilesPerFrame) <= kWarmUpRegions) {
    warmUp.insert(warmUp.end(), texts.begin(), texts.end());
  }
  consoleSeconds(controller, warmUp);
  onDecodingThread([&] { return rawDecodeSeconds(tj, frames); });
  pairedPasses(what, controller, viewer, texts, [&] { return rawDecodeSeconds(tj, frames); });
}

// Seconds per frame for the native library alone: decode and colour conversion of each access
// unit on this thread, one pass from the key frame.
double rawH264Seconds(const std::vector<QByteArray>& units, bool intoBuffer = false) {
  static std::vector<uint8_t> pixels(static_cast<size_t>(kWidth) * kHeight * 4);
  qv_h264_dec_open();
  const auto start = Clock::now();
  for (const QByteArray& unit : units) {
    uint8_t* picture = nullptr;
    const auto* data = reinterpret_cast<const uint8_t*>(unit.constData());
    if (intoBuffer) {
      qv_h264_dec_decode_into(data, static_cast<int>(unit.size()), pixels.data(),
                              static_cast<int64_t>(pixels.size()), &picture, nullptr, nullptr);
    } else {
      qv_h264_dec_decode(data, static_cast<int>(unit.size()), &picture, nullptr, nullptr);
    }
    qv_free(picture);
  }
  return std::chrono::duration<double>(Clock::now() - start).count() / static_cast<double>(units.size());
}

// H.264 1080p screen content: an editor that scrolls a line a frame over the desktop, encoded by
// the native library; empty when OpenH264 is not there.
std::vector<QByteArray> h264Stream(const QImage& screen, int frames) {
  std::vector<QByteArray> units;
  if (qv_h264_enc_open(kWidth, kHeight, 30, 5000) != 0) {
    return units;
  }
  QImage page(900, 620 + 16 * frames, QImage::Format_RGB32);
  page.fill(QColor(250, 250, 250));
  {
    QPainter p(&page);
    QFont font(QStringLiteral("DejaVu Sans Mono"));
    font.setPixelSize(13);
    p.setFont(font);
    p.setPen(QColor(20, 20, 20));
    for (int line = 0; line * 16 < page.height(); ++line) {
      p.drawText(8, 14 + line * 16, QStringLiteral("%1    if (frame.regions.size() > limit) return trim(%2, %3);")
                                         .arg(line, 5).arg(line * 31 % 977).arg(line % 7));
    }
  }
  QImage canvas = screen.copy();
  for (int f = 0; f < frames; ++f) {
    QPainter p(&canvas);
    p.drawImage(QPoint(40, 68), page, QRect(0, f * 16, 900, 612));
    p.end();
    uint8_t* au = nullptr;
    int length = 0;
    if (qv_h264_enc_encode(canvas.constBits(), kWidth, kHeight, f == 0 ? 1 : 0, &au, &length) == 0) {
      units.emplace_back(reinterpret_cast<const char*>(au), length);
    }
    qv_free(au);
  }
  qv_h264_enc_close();
  return units;
}

void h264Row(const std::vector<QByteArray>& units, qv::NativeH264Decoder* decoder) {
  qv::OperatorControllerOptions options;
  options.h264Decoder = decoder;
  qv::OperatorController controller(qv::AppConfig(QStringLiteral("http://127.0.0.1:9")),
                                    [] { return QString(); }, options);
  Viewer viewer(controller);
  std::vector<std::string> texts;
  for (size_t i = 0; i < units.size(); ++i) {
    texts.push_back(qv::test::frame(2, i == 0, kWidth, kHeight, {Region{0, 0, kWidth, kHeight, units[i]}})
                        .toBase64()
                        .toStdString());
  }
  consoleSeconds(controller, texts);
  onDecodingThread([&] { return rawH264Seconds(units); });
  const std::vector<double> raw = pairedPasses("1080p H.264 screen content", controller, viewer, texts,
                                               [&] { return rawH264Seconds(units); });
  std::vector<double> into;
  for (int i = 0; i < 7; ++i) {
    into.push_back(onDecodingThread([&] { return rawH264Seconds(units, true); }));
  }
  std::printf("|   raw: decode + RGBA conversion into a new buffer %.2f ms a frame, + RGB32 into one buffer"
              " %.2f ms; %.1f KB an access unit\n",
              1e3 * median(raw), 1e3 * median(into), units.empty() ? 0.0 : units[units.size() / 2].size() / 1024.0);
}

}  // namespace

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
  }
  qv::keepStreamBuffersMapped();  // as the console's executable does at start
  QApplication app(argc, argv);
  const int frames = argc > 1 ? std::max(4, std::atoi(argv[1])) : 60;
  const QByteArray only = argc > 2 ? QByteArray(argv[2]) : QByteArray();
  const auto wanted = [&only](const char* name) { return only.isEmpty() || only == name; };
  std::unique_ptr<void, int (*)(tjhandle)> compressor(tjInitCompress(), tjDestroy);
  std::unique_ptr<void, int (*)(tjhandle)> decompressor(tjInitDecompress(), tjDestroy);

  // Key frames: whole screens that differ in their text.
  std::vector<std::vector<Region>> keyFrames;
  std::vector<QImage> screens;
  for (int i = 0; i < 4; ++i) {
    screens.push_back(desktop(i));
    keyFrames.push_back({Region{0, 0, kWidth, kHeight, compress(compressor.get(), screens.back())}});
  }
  // Changed-region frames: 128-pixel tiles of the text windows, a different set each frame.
  std::vector<std::vector<Region>> tileFrames;
  for (int f = 0; f < 8; ++f) {
    std::vector<Region> regions;
    for (int t = 0; t < kTilesPerFrame; ++t) {
      const int index = f * kTilesPerFrame + t;
      const int x = (index * 5 % 14) * kTile;
      const int y = (index * 3 % 8) * kTile;
      const QImage tile = screens[static_cast<size_t>(f) % screens.size()].copy(x, y, kTile, kTile);
      regions.push_back(Region{x, y, kTile, kTile, compress(compressor.get(), tile)});
    }
    tileFrames.push_back(std::move(regions));
  }

  const auto texts = [frames](const std::vector<std::vector<Region>>& kinds, bool key) {
    std::vector<std::string> out;
    for (int i = 0; i < frames; ++i) {
      out.push_back(screenFrame(key, kinds[static_cast<size_t>(i) % kinds.size()]).toBase64().toStdString());
    }
    return out;
  };
  const auto keyTexts = texts(keyFrames, true);
  const auto tileTexts = texts(tileFrames, false);

  std::printf("frame path, %d x %d, JPEG q%d 4:2:0; key frame %.0f KB (Base64 %.0f K characters),"
              " tile frame %d x %d px tiles %.1f KB\n\n",
              kWidth, kHeight, kQuality, keyFrames[0][0].data.size() / 1024.0,
              keyTexts[0].size() / 1024.0, kTilesPerFrame, kTile,
              screenFrame(false, tileFrames[0]).size() / 1024.0);
  std::printf("| %-38s | %9s | %9s | %7s |\n", "frames", "console/s", "raw/s", "ratio");
  std::printf("|%s|%s|%s|%s|\n", std::string(40, '-').c_str(), std::string(11, '-').c_str(),
              std::string(11, '-').c_str(), std::string(9, '-').c_str());
  // The raw passes decode the same pictures, as many frames as one console pass takes.
  std::vector<std::vector<Region>> keyRaw, tileRaw;
  for (int i = 0; i < frames; ++i) {
    keyRaw.push_back(keyFrames[static_cast<size_t>(i) % keyFrames.size()]);
    tileRaw.push_back(tileFrames[static_cast<size_t>(i) % tileFrames.size()]);
  }
  if (wanted("key")) {
    row("1080p JPEG key frames", keyTexts, keyRaw, decompressor.get(), false);
  }
  char tileLabel[64];
  std::snprintf(tileLabel, sizeof tileLabel, "changed regions (%d tiles of %d px)", kTilesPerFrame, kTile);
  if (wanted("tiles")) {
    row(tileLabel, tileTexts, tileRaw, decompressor.get(), true);
  }
  // The console spreads a frame's regions over its decoding threads; on one thread the same
  // path shows what the hand-offs and the kept pictures cost against the raw loop.
  // The UI thread keeps the first core and every other thread goes to the second, the raw pass
  // included: this machine's cores may run at different speeds, and the ratio is about the work.
  const int decodingThreads = qv::pictureDecodingPool()->maxThreadCount();
  qv::pictureDecodingPool()->setMaxThreadCount(1);
  if (wanted("tiles1")) {
    const bool split = pinThreads(true);
    row(split ? "  the same on 1 decoding thread (pinned)" : "  the same on 1 decoding thread", tileTexts,
        tileRaw, decompressor.get(), true);
    pinThreads(false);
  }
  qv::pictureDecodingPool()->setMaxThreadCount(decodingThreads);
  std::unique_ptr<qv::NativeH264Decoder> h264 = qv::NativeH264Decoder::loadFrom(QStringLiteral(QV_NATIVE_LIBRARY_PATH));
  const std::vector<QByteArray> units = h264 && wanted("h264") ? h264Stream(screens[0], frames) : std::vector<QByteArray>{};
  if (!wanted("h264")) {
  } else if (units.empty()) {
    std::printf("| %-38s | skipped: OpenH264 is not available\n", "1080p H.264 screen content");
  } else {
    h264Row(units, h264.get());
  }
  std::printf("(median of 7 alternating pairs; the console decodes on %d threads unless noted;\n"
              " raw: libjpeg-turbo or the native H.264 decode and conversion alone, on one decoding thread;\n"
              " target: console at least 85 %% of the raw single-thread rate)\n\n",
              decodingThreads);
  std::printf("| %-38s | %10s | %10s | %10s | %4s | %7s |\n", "frames, viewer 1104x621", "CPU/frame", "raw CPU",
              "UI thread", "x", "paints/s");
  std::printf("|%s|%s|%s|%s|%s|%s|\n", std::string(40, '-').c_str(), std::string(12, '-').c_str(),
              std::string(12, '-').c_str(), std::string(12, '-').c_str(), std::string(6, '-').c_str(),
              std::string(9, '-').c_str());
  for (size_t i = 0; i < usageRows.size(); ++i) {
    usageRows[i].print(usageNames[i].c_str());
  }
  std::printf("(per frame over the console passes: the process's CPU, user + system; the raw decode's CPU on its\n"
              " thread; the UI thread's CPU; x = process CPU / raw CPU; the viewer's paints a second)\n\n");

  if (!wanted("paint")) {
    return 0;
  }
  // The whole picture scaled into a 1280 x 720 viewer (what a new size or a key frame costs), one
  // 128-pixel region's place redrawn (what a typical changed region costs), and its whole rows.
  const QImage& picture = screens[0];
  const qv::RemoteScreenPainter painter(&picture, kWidth, kHeight, 1);
  QImage viewer(1280, 720, QImage::Format_RGB32);
  const auto medianPaint = [&](const QRect& area) {
    std::vector<double> paints;
    for (int i = 0; i < 9; ++i) {
      const auto start = Clock::now();
      painter.paintInto(viewer, QSizeF(1280, 720), area.isEmpty() ? viewer.rect() : area);
      paints.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    std::sort(paints.begin(), paints.end());
    return paints[paints.size() / 2];
  };
  std::printf("| %-38s | %9.2f ms |\n", "paint: whole picture -> 1280x720", medianPaint(QRect()));
  std::printf("| %-38s | %9.2f ms |\n", "paint: one 128 px region's place", medianPaint(QRect(300, 300, 88, 88)));
  std::printf("| %-38s | %9.2f ms |\n", "paint: rows of one 128 px region", medianPaint(QRect(0, 300, 1280, 88)));
  return 0;
}
