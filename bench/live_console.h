#pragma once
// What the live benchmarks share: private X servers and other programs started as children,
// the development server as its own process, and the real console (controller and session page)
// in this process with probes that only observe: relay frames as the relay hub hands them to the
// controller, the frame pipeline's pictureChanged signal, the viewer's paint events and the
// window's flushes.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEvent>
#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QPainter>
#include <QPointer>
#include <QScreen>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QUuid>
#include <QVBoxLayout>
#include <QWidget>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/api/api_client.h"
#include "features/session/frame_pipeline.h"
#include "features/session/native_decoder.h"
#include "features/session/operator_controller.h"
#include "features/session/server_link.h"
#include "features/session/stream_memory.h"
#include "features/ui/session_page.h"
#include "qcoro_wait.h"

namespace qvbench {

using Clock = std::chrono::steady_clock;

inline double msSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

inline double cpuMsOfProcess() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3 +
         (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3;
}

// CPU of the calling thread (user + system).
inline double cpuMsOfThread() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

// utime + stime of another process, from its own accounting.
inline double cpuMsOfPid(pid_t pid) {
  FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
  if (!f) return 0;
  char buffer[1024] = {};
  const size_t n = std::fread(buffer, 1, sizeof buffer - 1, f);
  std::fclose(f);
  buffer[n] = 0;
  // Fields after the command's closing parenthesis: state is field 3, utime 14, stime 15.
  const char* p = std::strrchr(buffer, ')');
  if (!p) return 0;
  unsigned long utime = 0, stime = 0;
  int field = 2;
  for (const char* c = p + 1; *c; ++c) {
    if (*c == ' ') {
      ++field;
      if (field == 14) utime = std::strtoul(c + 1, nullptr, 10);
      if (field == 15) stime = std::strtoul(c + 1, nullptr, 10);
    }
  }
  return (utime + stime) * 1e3 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

inline double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const size_t i = std::min(values.size() - 1, static_cast<size_t>(p * (values.size() - 1) + 0.5));
  return values[i];
}

inline double median(std::vector<double> values) { return percentile(std::move(values), 0.5); }

// Programs started for the run, in their own process groups, stopped when this goes.
class Children {
 public:
  ~Children() { stopAll(); }

  // Starts `argv` with `env` added ("NAME=value"); stdout into `outFd` and stderr into
  // `errFd` when given, else /dev/null.
  pid_t start(const std::vector<std::string>& argv, const std::vector<std::string>& env = {},
              int outFd = -1, int errFd = -1) {
    const pid_t pid = fork();
    if (pid == 0) {
      setpgid(0, 0);
      const int null = open("/dev/null", O_RDWR);
      dup2(null, 0);
      dup2(outFd >= 0 ? outFd : null, 1);
      dup2(errFd >= 0 ? errFd : null, 2);
      for (const std::string& e : env) putenv(const_cast<char*>(e.c_str()));
      std::vector<char*> args;
      for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      execvp(args[0], args.data());
      _exit(127);
    }
    if (pid > 0) _pids.push_back(pid);
    return pid;
  }

  void stop(pid_t pid) {
    if (pid <= 0) return;
    kill(-pid, SIGTERM);
    kill(pid, SIGTERM);
    for (int i = 0; i < 100; ++i) {
      if (waitpid(pid, nullptr, WNOHANG) != 0) {
        _pids.erase(std::remove(_pids.begin(), _pids.end(), pid), _pids.end());
        return;
      }
      usleep(20'000);
    }
    kill(-pid, SIGKILL);
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    _pids.erase(std::remove(_pids.begin(), _pids.end(), pid), _pids.end());
  }

  void stopAll() {
    while (!_pids.empty()) stop(_pids.back());
  }

 private:
  std::vector<pid_t> _pids;
};

// A private Xvfb of `width` x `height`; its display name (":N") or empty. `pid` gets its id.
inline std::string startXvfb(Children& children, int width, int height, pid_t* pid = nullptr) {
  int fds[2];
  if (pipe(fds) != 0) return {};
  const std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
  const pid_t child = children.start(
      {"Xvfb", "-displayfd", "1", "-screen", "0", screen, "-nolisten", "tcp", "-noreset"}, {},
      fds[1]);
  close(fds[1]);
  if (pid) *pid = child;
  std::string number;
  char c = 0;
  while (read(fds[0], &c, 1) == 1 && c != '\n') number += c;
  close(fds[0]);
  return number.empty() ? std::string() : ":" + number;
}

// Runs the event loop as the console's own does, handling each event as it comes. QTest::qWait
// and qWaitFor handle events in rounds with 10 ms sleeps between them, which would delay every
// finished decode, paint and key the benchmarks time.
inline void runFor(int ms) {
  QEventLoop loop;
  QTimer::singleShot(ms, Qt::PreciseTimer, &loop, &QEventLoop::quit);
  loop.exec();
}

// The same until `done` holds (checked every millisecond) or `ms` have passed.
inline bool runUntil(const std::function<bool()>& done, int ms) {
  if (done()) return true;
  QEventLoop loop;
  QTimer check;
  check.setTimerType(Qt::PreciseTimer);
  QObject::connect(&check, &QTimer::timeout, &loop, [&] {
    if (done()) loop.quit();
  });
  check.start(1);
  QTimer::singleShot(ms, Qt::PreciseTimer, &loop, &QEventLoop::quit);
  loop.exec();
  return done();
}

inline int freePort() {
  QTcpServer probe;
  probe.listen(QHostAddress::LocalHost, 0);
  return probe.serverPort();
}

// Waits until something accepts on `port`.
inline bool waitForPort(int port, int timeoutMs) {
  QElapsedTimer timer;
  timer.start();
  while (timer.elapsed() < timeoutMs) {
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, static_cast<quint16>(port));
    if (socket.waitForConnected(200)) return true;
    QTest::qWait(50);
  }
  return false;
}

// A server streaming a real display takes no public password: the bench makes one per run.
// The password of the bench's account, one per run: a console started as a process of its own
// finds it in the environment it inherits.
inline const std::string& benchPassword() {
  static const std::string password = [] {
    QByteArray known = qgetenv("QV_BENCH_PASSWORD");
    if (known.isEmpty()) {
      known = QUuid::createUuid().toString(QUuid::Id128).toLatin1();
      qputenv("QV_BENCH_PASSWORD", known);
    }
    return known.toStdString();
  }();
  return password;
}

// The development server as its own process: one host streaming `display`.
inline pid_t startDevServer(Children& children, const std::string& devserver, int port,
                            const std::string& display, const std::string& codec,
                            const std::vector<std::string>& extra = {}) {
  std::vector<std::string> argv = {devserver, "--port", std::to_string(port), "--hosts", "1",
                                   "--grant-delay", "10", "--no-direct-path", "--display", display};
  argv.insert(argv.end(), {"--account", "demo:" + benchPassword()});
  if (!codec.empty()) {
    argv.push_back("--codec");
    argv.push_back(codec);
  }
  argv.insert(argv.end(), extra.begin(), extra.end());
  const pid_t pid = children.start(argv);
  if (!waitForPort(port, 15000)) return -1;
  return pid;
}

// Whether the development server knows `option` (its --help names it).
inline bool serverHasOption(const std::string& devserver, const std::string& option) {
  FILE* help = popen((devserver + " --help 2>&1").c_str(), "r");
  if (!help) return false;
  std::string text;
  char buffer[4096];
  size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, help)) > 0) text.append(buffer, n);
  pclose(help);
  return text.find(option) != std::string::npos;
}

// The window the session page lives in; tells when a flush (paint of the dirty widgets and the
// copy to the screen) has ended.
class ConsoleWindow : public QWidget {
 public:
  std::function<void()> flushed;

 protected:
  bool event(QEvent* event) override {
    const bool update = event->type() == QEvent::UpdateRequest;
    const bool result = QWidget::event(event);
    if (update && flushed) flushed();
    return result;
  }
};

// Counts the viewer's paints.
class PaintCounter : public QObject {
 public:
  int paints = 0;
  bool paintedSinceFlush = false;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Paint) {
      ++paints;
      paintedSinceFlush = true;
    }
    return QObject::eventFilter(watched, event);
  }
};

// The real console signed in to the server at `port`, in a session with its first host and
// showing it in the session page; with probes on the frame path.
class LiveConsole {
 public:
  LiveConsole(int port, const QString& nativeLibrary, QSize window = QSize(1280, 800))
      : _baseUrl(QStringLiteral("http://127.0.0.1:%1").arg(port)) {
    qv::keepStreamBuffersMapped();  // as the console's executable does at start
    _decoder = qv::NativeH264Decoder::loadFrom(nativeLibrary);
    qv::ApiClient api(_baseUrl, &_http);
    _token =
        qv::test::await(api.login(QStringLiteral("demo"), QString::fromStdString(benchPassword())))
            .accessToken;
    qv::OperatorControllerOptions options;
    options.h264Decoder = _decoder.get();
    options.recordingsFolder = _folder.filePath(QStringLiteral("recordings"));
    options.downloadsFolder = _folder.filePath(QStringLiteral("downloads"));
    controller = std::make_unique<qv::OperatorController>(
        qv::AppConfig(_baseUrl), [this] { return _token; }, options);
    // Arrivals are timed where the relay hub hands a frame's text to the controller's intake
    // (the hub's handlers are taken when it connects).
    qv::OperatorControllerParts::link(*controller).setTextHandlers(
        qv::Hub::relay, {{QStringLiteral("ReceiveFrame"), [this](std::string_view text) {
                            _arrived(text);
                            controller->receiveFrameText(text);
                          }}});
    _window.resize(window);
  }

  ~LiveConsole() {
    if (controller->sessionCode()) qv::test::await(controller->leaveSession());
    delete _page;
    qv::test::await(controller->disconnect());
    controller.reset();
  }

  // Connects, asks for the first host and waits for the first picture; keeps the first
  // `keepFrames` frames of the stream.
  bool join(int keepFrames = 0, int timeoutMs = 20000) {
    _keep = keepFrames;
    qv::test::await(controller->connect());
    if (!QTest::qWaitFor([&] { return controller->connState() == qv::OperatorConnState::online &&
                                      !controller->hosts().isEmpty(); }, 10000))
      return false;
    _page = new qv::SessionPage(controller.get(), &_window);
    auto* layout = new QVBoxLayout(&_window);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(_page);
    _window.show();
    qv::FramePipeline& pipeline = qv::OperatorControllerParts::pipeline(*controller);
    QObject::connect(&pipeline, &qv::FramePipeline::pictureChanged, &_window, [this] { _shown(); });
    _window.flushed = [this] { _flushed(); };
    controller->requestAccess(controller->hosts().first().deviceId);
    if (!QTest::qWaitFor([&] { return qv::OperatorControllerParts::pipeline(*controller).picture() != nullptr; }, timeoutMs))
      return false;
    // The viewer: the session page's widget that paints the picture.
    for (QWidget* w : _page->findChildren<QWidget*>()) {
      if (QByteArray(w->metaObject()->className()).endsWith("ViewerSurface")) _viewer = w;
    }
    if (_viewer) _viewer->installEventFilter(&_paints);
    return true;
  }

  // Starts counting from now. Arrivals not yet shown stay: each shown frame is matched with
  // the oldest arrival still waiting.
  void resetCounts() {
    latencies.clear();
    arrivedFrames = shownFrames = 0;
    _paints.paints = 0;
    _started = Clock::now();
    _cpuStart = cpuMsOfProcess();
    _uiStart = cpuMsOfThread();
  }

  struct Figures {
    double seconds = 0, cpuMs = 0, uiMs = 0;
    int arrived = 0, shown = 0, paints = 0;
    double fps() const { return shown / seconds; }
    double cpuPerFrame() const { return shown ? cpuMs / shown : 0; }
    double uiPerFrame() const { return shown ? uiMs / shown : 0; }
    double paintsPerSecond() const { return paints / seconds; }
  };
  Figures figures() const {
    Figures f;
    f.seconds = msSince(_started) / 1e3;
    f.cpuMs = cpuMsOfProcess() - _cpuStart;
    f.uiMs = cpuMsOfThread() - _uiStart;
    f.arrived = arrivedFrames;
    f.shown = shownFrames;
    f.paints = _paints.paints;
    return f;
  }

  // What the viewer shows, as the console holds it (its one picture of the remote screen), in
  // remote-screen pixels.
  QImage composed(const QRect& area) const {
    QImage out(area.size(), QImage::Format_RGB32);
    out.fill(Qt::black);
    const qv::FramePipeline& p = qv::OperatorControllerParts::pipeline(*controller);
    const QImage* picture = p.picture();
    QPainter painter(&out);
    painter.translate(-area.topLeft());
    if (picture && p.remoteWidth() > 0) {
      painter.drawImage(QRect(0, 0, static_cast<int>(p.remoteWidth()), static_cast<int>(p.remoteHeight())), *picture);
    }
    return out;
  }

  QWidget& window() { return _window; }
  std::unique_ptr<qv::OperatorController> controller;
  std::vector<QByteArray> kept;  // the first frames that arrived, for decode-only figures
  std::vector<double> latencies;  // arrival to flushed paint, ms
  int arrivedFrames = 0;
  int shownFrames = 0;

 private:
  void _arrived(std::string_view base64) {
    ++arrivedFrames;
    _arrivals.push_back(Clock::now());
    if (static_cast<int>(kept.size()) < _keep)
      kept.push_back(QByteArray::fromBase64(QByteArray(base64.data(), static_cast<qsizetype>(base64.size()))));
  }
  void _shown() {
    ++shownFrames;
    if (!_arrivals.empty()) {
      _awaitingFlush.push_back(_arrivals.front());
      _arrivals.pop_front();
    }
  }
  void _flushed() {
    if (!_paints.paintedSinceFlush) return;
    _paints.paintedSinceFlush = false;
    const Clock::time_point now = Clock::now();
    for (const Clock::time_point at : _awaitingFlush)
      latencies.push_back(std::chrono::duration<double, std::milli>(now - at).count());
    _awaitingFlush.clear();
  }

  QString _baseUrl;
  QString _token;
  QTemporaryDir _folder;
  QNetworkAccessManager _http;
  std::unique_ptr<qv::NativeH264Decoder> _decoder;
  ConsoleWindow _window;
  QPointer<qv::SessionPage> _page;
  QWidget* _viewer = nullptr;
  PaintCounter _paints;
  int _keep = 0;
  std::deque<Clock::time_point> _arrivals;
  std::vector<Clock::time_point> _awaitingFlush;
  Clock::time_point _started = Clock::now();
  double _cpuStart = 0;
  double _uiStart = 0;
};

}  // namespace qvbench
