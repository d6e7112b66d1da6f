// Input to picture through a real display: the console of this process types a character into
// an xterm on a private Xvfb that the development server (its own process) streams; the time
// from sending the key to the first composed picture whose xterm area shows it, over 100 keys,
// for JPEG tiles and for H.264. The host's capture interval is part of it: a key lands at a
// random point of the interval, so it adds about half the interval on average.
// Usage: input_latency [keys per codec, 100] [--offscreen] [--only "H.264, damage"]
//                      [-- extra development server options]
#include <QRandomGenerator>

#include <cstring>

#include "live_console.h"

using namespace qvbench;

namespace {

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
// The xterm at the top left, 100 columns of the 6 x 13 fixed font, a fresh prompt per codec.
const QRect kTerminal(0, 0, 640, 300);

// Pixels that differ clearly (a glyph, not a codec's refinement of the same picture).
int changedPixels(const QImage& a, const QImage& b) {
  int n = 0;
  for (int y = 0; y < a.height(); ++y) {
    const auto* pa = reinterpret_cast<const QRgb*>(a.constScanLine(y));
    const auto* pb = reinterpret_cast<const QRgb*>(b.constScanLine(y));
    for (int x = 0; x < a.width(); ++x) {
      const int d = std::abs(qRed(pa[x]) - qRed(pb[x])) + std::abs(qGreen(pa[x]) - qGreen(pb[x])) +
                    std::abs(qBlue(pa[x]) - qBlue(pb[x]));
      if (d > 200) ++n;
    }
  }
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  int keys = 100;
  bool offscreen = false;
  std::string only;  // runs only the streams whose name holds it, e.g. "H.264, damage"
  std::vector<std::string> serverOptions;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--offscreen") == 0) offscreen = true;
    else if (std::strcmp(argv[i], "--only") == 0 && i + 1 < argc) only = argv[++i];
    else if (std::strcmp(argv[i], "--") == 0) {
      for (++i; i < argc; ++i) serverOptions.emplace_back(argv[i]);
    } else keys = std::atoi(argv[i]);
  }
  const QString self = QFileInfo(QString::fromLocal8Bit(argv[0])).absoluteFilePath();
  const std::string binDir = QFileInfo(self).absolutePath().toStdString();
  const std::string devserver = binDir + "/quorvan_devserver";
  const QString nativeLibrary = QString::fromStdString(binDir + "/libquorvan_native.so");

  Children children;
  const std::string streamed = startXvfb(children, kWidth, kHeight);
  const std::string consoleDisplay = offscreen ? std::string() : startXvfb(children, kWidth, kHeight);
  if (streamed.empty() || (!offscreen && consoleDisplay.empty())) {
    std::fprintf(stderr, "input_latency: Xvfb did not start\n");
    return 1;
  }
  qputenv("QT_QPA_PLATFORM", offscreen ? "offscreen" : "xcb");
  if (!offscreen) qputenv("DISPLAY", QByteArray::fromStdString(consoleDisplay));
  QApplication app(argc, argv);

  std::printf("%-20s %5s %8s %8s %8s %8s %8s\n", "stream", "keys", "p50 ms", "p99 ms", "mean", "min",
              "max");
  struct Codec {
    const char* name;
    const char* codec;
    int intervalMs;  // the host's capture tick when it polls
    const char* capture;  // the host's capture trigger, when it lets one choose
  };
  std::vector<Codec> codecs = {{"JPEG tiles", "jpeg", 33, ""}, {"H.264", "h264", 66, ""}};
  if (serverHasOption(devserver, "--capture")) {
    codecs = {{"JPEG tiles", "jpeg", 33, "poll"}, {"JPEG tiles", "jpeg", 33, "damage"},
              {"H.264", "h264", 66, "poll"}, {"H.264", "h264", 66, "damage"}};
  }
  for (const Codec& c : codecs) {
    if (!only.empty() && (std::string(c.name) + ", " + c.capture).find(only) == std::string::npos) continue;
    std::vector<std::string> options = serverOptions;
    if (*c.capture) options.insert(options.end(), {"--capture", c.capture});
    const std::string name = std::string(c.name) + (*c.capture ? std::string(", ") + c.capture : std::string());
    const pid_t xterm = children.start(
        {"xterm", "-geometry", "100x20+0+0", "-fn", "fixed", "+bc", "-e", "sh", "-c",
         "PS1='$ ' exec sh -i"},
        {"DISPLAY=" + streamed});
    QTest::qWait(1500);
    const int port = freePort();
    const pid_t server = startDevServer(children, devserver, port, streamed, c.codec, options);
    if (server < 0) {
      std::fprintf(stderr, "input_latency: the development server did not start\n");
      return 1;
    }
    std::vector<double> times;
    int missed = 0;
    {
      LiveConsole console(port, nativeLibrary);
      if (!console.join()) {
        std::fprintf(stderr, "input_latency: no picture from the host (%s)\n", name.c_str());
        return 1;
      }
      // Input goes out only while in control; without a window manager keys go to the window
      // under the pointer, so it rests on the xterm.
      console.controller->requestControl();
      if (!QTest::qWaitFor([&] { return console.controller->role() == qv::ControlRole::controller; }, 10000)) {
        std::fprintf(stderr, "input_latency: the host did not grant control\n");
        return 1;
      }
      console.controller->sendInput(qv::InputEvent{qv::InputType::mouseMove, 0.1, 0.1, qv::MouseButton::left, 0, 0});
      runFor(2000);
      qv::FramePipeline& pipeline = qv::OperatorControllerParts::pipeline(*console.controller);
      for (int k = 0; k < keys; ++k) {
        const QImage before = console.composed(kTerminal);
        bool seen = false;
        Clock::time_point sent;
        const QMetaObject::Connection watch =
            QObject::connect(&pipeline, &qv::FramePipeline::pictureChanged, &app, [&] {
              if (!seen && changedPixels(before, console.composed(kTerminal)) >= 6) {
                seen = true;
                times.push_back(msSince(sent));
              }
            });
        sent = Clock::now();
        console.controller->sendInput(
            qv::InputEvent{qv::InputType::keyChar, 0, 0, qv::MouseButton::left, 0, 'a' + k % 26});
        if (!runUntil([&] { return seen; }, 2000)) ++missed;
        QObject::disconnect(watch);
        // Let the picture settle, then wait a random part of a capture interval so keys land
        // anywhere in it.
        runFor(150 + static_cast<int>(QRandomGenerator::global()->bounded(c.intervalMs)));
      }
    }
    children.stop(server);
    children.stop(xterm);
    double sum = 0;
    for (double t : times) sum += t;
    std::printf("%-20s %5zu %8.1f %8.1f %8.1f %8.1f %8.1f%s\n", name.c_str(), times.size(), percentile(times, 0.5),
                percentile(times, 0.99), times.empty() ? 0 : sum / times.size(),
                times.empty() ? 0 : *std::min_element(times.begin(), times.end()),
                times.empty() ? 0 : *std::max_element(times.begin(), times.end()),
                missed ? QStringLiteral("  (%1 keys never seen within 2 s)").arg(missed).toUtf8().constData() : "");
    if (std::strcmp(c.capture, "damage") != 0) {
      std::printf("  a host polling every %d ms adds %.1f ms on average (up to %d ms) of the figures above\n",
                  c.intervalMs, c.intervalMs / 2.0, c.intervalMs);
    }
  }
  return 0;
}
