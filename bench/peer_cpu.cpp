// Against the peer on one live desktop: a private 1920 x 1080 Xvfb with an xterm that prints a
// line every 0.2 s and a clock, shown at once by TigerVNC (X0tigervnc on that display,
// vncviewer on a second private Xvfb, Tight at JPEG quality level 6, unscaled) and by ours (the
// development server's real-display host streaming JPEG tiles, the console in its own process
// on a third private Xvfb, the picture fitted to its window, and once more at its actual size).
// Prints the CPU per second of each process from /proc/<pid>/stat over the run, and the frames
// each side delivered.
// Usage: peer_cpu [seconds, 60]
//        peer_cpu --console PORT FILE [--actual]   (the console; writes "shown arrived" to FILE)
#include <QCoreApplication>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkReply>
#include <QRegularExpression>
#include <QTimer>

#include <cstring>

#include "features/session/remote_screen.h"
#include "live_console.h"

using namespace qvbench;

namespace {

int runConsole(int argc, char** argv) {
  QApplication app(argc, argv);
  const int port = std::atoi(argv[2]);
  const QString file = QString::fromLocal8Bit(argv[3]);
  const QString lib = QFileInfo(QString::fromLocal8Bit(argv[0])).absolutePath() + "/libquorvan_native.so";
  LiveConsole console(port, lib);
  if (!console.join()) return 1;
  if (argc >= 5 && std::strcmp(argv[4], "--actual") == 0) {
    for (QWidget* w : QApplication::allWidgets()) {
      if (auto* viewer = qobject_cast<qv::ViewerSurface*>(w)) viewer->setViewMode(qv::ViewMode::actualSize);
    }
  }
  console.resetCounts();
  QTimer report;
  QObject::connect(&report, &QTimer::timeout, &app, [&] {
    QFile out(file + ".new");
    if (out.open(QIODevice::WriteOnly)) {
      out.write(QByteArray::number(console.shownFrames) + ' ' + QByteArray::number(console.arrivedFrames) + '\n');
      out.close();
      QFile::remove(file);
      out.rename(file);
    }
  });
  report.start(250);
  return app.exec();
}

std::pair<int, int> consoleFrames(const QString& file) {
  QFile in(file);
  if (!in.open(QIODevice::ReadOnly)) return {-1, -1};
  const QList<QByteArray> parts = in.readAll().trimmed().split(' ');
  if (parts.size() != 2) return {-1, -1};
  return {parts[0].toInt(), parts[1].toInt()};
}

int framesSentByHost(int port) {
  QNetworkAccessManager http;
  QNetworkReply* reply = http.get(QNetworkRequest(QUrl(QStringLiteral("http://127.0.0.1:%1/admin/state").arg(port))));
  if (!QTest::qWaitFor([&] { return reply->isFinished(); }, 5000)) return -1;
  const QJsonObject state = QJsonDocument::fromJson(reply->readAll()).object();
  reply->deleteLater();
  int frames = 0;
  for (const QJsonValue s : state.value(QStringLiteral("sessions")).toArray())
    frames += s.toObject().value(QStringLiteral("framesSent")).toInt();
  return frames;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 4 && std::strcmp(argv[1], "--console") == 0) return runConsole(argc, argv);
  const double seconds = argc >= 2 ? std::atof(argv[1]) : 60;
  const std::string self = QFileInfo(QString::fromLocal8Bit(argv[0])).absoluteFilePath().toStdString();
  const std::string binDir = QFileInfo(QString::fromStdString(self)).absolutePath().toStdString();

  Children children;
  const std::string desktop = startXvfb(children, 1920, 1080);
  const std::string vncScreen = startXvfb(children, 1920, 1080);
  const std::string consoleScreen = startXvfb(children, 1920, 1080);
  if (desktop.empty() || vncScreen.empty() || consoleScreen.empty()) {
    std::fprintf(stderr, "peer_cpu: Xvfb did not start\n");
    return 1;
  }
  QCoreApplication app(argc, argv);
  QTemporaryDir work;
  const std::vector<std::string> onDesktop = {"DISPLAY=" + desktop};
  children.start({"xterm", "-geometry", "100x50+0+0", "-e", "sh", "-c",
                  "i=0; while :; do i=$((i+1)); echo \"line $i $(date +%T.%N)\"; sleep 0.2; done"},
                 onDesktop);
  children.start({"xclock", "-geometry", "200x200+1650+50", "-update", "1"}, onDesktop);
  QTest::qWait(1000);

  // TigerVNC: its log tells how many updates it sent when the viewer leaves.
  const int vncPort = freePort();
  const std::string vncLog = work.filePath(QStringLiteral("vnc.log")).toStdString();
  const int logFd = open(vncLog.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  const pid_t vncServer = children.start({"X0tigervnc", "-display", desktop, "-rfbport", std::to_string(vncPort),
                                          "-SecurityTypes", "None", "-AlwaysShared"},
                                         {}, logFd, logFd);
  close(logFd);
  if (!waitForPort(vncPort, 10000)) {
    std::fprintf(stderr, "peer_cpu: X0tigervnc did not start\n");
    return 1;
  }
  const pid_t vncViewer = children.start({"vncviewer", "-QualityLevel", "6", "-PreferredEncoding", "Tight",
                                          "-AutoSelect=0", "-Shared", "-geometry", "1920x1080+0+0",
                                          "127.0.0.1::" + std::to_string(vncPort)},
                                         {"DISPLAY=" + vncScreen});
  const Clock::time_point vncConnected = Clock::now();

  // Ours: the host streams JPEG tiles; the console is a process of its own, on its own screen.
  // A host that can capture on damage or by polling runs once each way, side by side.
  struct Ours {
    std::string capture;
    bool actualSize = false;
    int port = 0;
    pid_t host = -1, console = -1;
    QString framesFile;
    double cpuBefore[2] = {}, cpuAfter[2] = {};
    std::pair<int, int> framesBefore, framesAfter;
    int sentBefore = 0, sentAfter = 0;
  };
  const std::string devserver = binDir + "/quorvan_devserver";
  std::vector<Ours> ours(1);
  if (serverHasOption(devserver, "--capture")) {
    ours = std::vector<Ours>(2);
    ours[0].capture = "damage";
    ours[1].capture = "poll";
  }
  // The first way once more with the picture at its actual size: no scaling at all.
  ours.push_back(ours.front());
  ours.back().actualSize = true;
  for (Ours& o : ours) {
    const std::string screen = startXvfb(children, 1920, 1080);
    o.port = freePort();
    std::vector<std::string> extra;
    if (!o.capture.empty()) extra = {"--capture", o.capture};
    o.host = startDevServer(children, devserver, o.port, desktop, "jpeg", extra);
    if (o.host < 0 || screen.empty()) {
      std::fprintf(stderr, "peer_cpu: the development server did not start\n");
      return 1;
    }
    o.framesFile = work.filePath(QStringLiteral("console-frames-%1").arg(o.port));
    std::vector<std::string> consoleArgs = {self, "--console", std::to_string(o.port), o.framesFile.toStdString()};
    if (o.actualSize) consoleArgs.push_back("--actual");
    o.console = children.start(consoleArgs, {"DISPLAY=" + screen, "QT_QPA_PLATFORM=xcb"});
    if (!QTest::qWaitFor([&] { return consoleFrames(o.framesFile).first > 0; }, 30000)) {
      std::fprintf(stderr, "peer_cpu: the console shows no picture\n");
      return 1;
    }
  }
  QTest::qWait(3000);

  const double viewerBefore = cpuMsOfPid(vncViewer), serverBefore = cpuMsOfPid(vncServer);
  for (Ours& o : ours) {
    o.cpuBefore[0] = cpuMsOfPid(o.console);
    o.cpuBefore[1] = cpuMsOfPid(o.host);
    o.framesBefore = consoleFrames(o.framesFile);
    o.sentBefore = framesSentByHost(o.port);
  }
  const Clock::time_point start = Clock::now();
  QTest::qWait(static_cast<int>(seconds * 1000));
  const double elapsed = msSince(start) / 1e3;
  const double viewerAfter = cpuMsOfPid(vncViewer), serverAfter = cpuMsOfPid(vncServer);
  for (Ours& o : ours) {
    o.cpuAfter[0] = cpuMsOfPid(o.console);
    o.cpuAfter[1] = cpuMsOfPid(o.host);
    o.framesAfter = consoleFrames(o.framesFile);
    o.sentAfter = framesSentByHost(o.port);
  }

  // The viewer leaves first so the server writes its statistics.
  children.stop(vncViewer);
  QTest::qWait(1000);
  const double vncSeconds = msSince(vncConnected) / 1e3;
  children.stop(vncServer);
  QFile log(QString::fromStdString(vncLog));
  log.open(QIODevice::ReadOnly);
  // The last statistics are the viewer's: the start-up probe of the port made a connection too.
  QRegularExpressionMatch updates;
  auto all = QRegularExpression(QStringLiteral("Framebuffer updates: (\\d+)")).globalMatch(QString::fromUtf8(log.readAll()));
  while (all.hasNext()) updates = all.next();
  children.stopAll();

  auto pct = [&](double before, double after) { return (after - before) / (elapsed * 1e3) * 100; };
  const double viewer = pct(viewerBefore, viewerAfter), server = pct(serverBefore, serverAfter);
  const double vncUpdates = updates.hasMatch() ? updates.captured(1).toDouble() : -1;
  std::printf("scrolling xterm (a line every 0.2 s) and a clock on %s, %.0f s, all at once\n", desktop.c_str(),
              elapsed);
  std::printf("%-52s %10s %s\n", "process", "CPU %", "frames");
  std::printf("%-52s %10.2f %.0f updates sent over its whole connection of %.0f s (%.1f/s)\n",
              "vncviewer (Tight, quality level 6, unscaled)", viewer, vncUpdates, vncSeconds,
              vncUpdates / vncSeconds);
  std::printf("%-52s %10.2f\n", "X0tigervnc (damage-driven)", server);
  for (const Ours& o : ours) {
    const std::string how = o.capture.empty() ? std::string() : ", capture " + o.capture;
    const double console = pct(o.cpuBefore[0], o.cpuAfter[0]), host = pct(o.cpuBefore[1], o.cpuAfter[1]);
    const int shown = o.framesAfter.first - o.framesBefore.first;
    const std::string mode = o.actualSize ? "actual size" : "fitted";
    std::printf("%-52s %10.2f %d shown (%.1f/s)\n", ("console (JPEG tiles, " + mode + how + ")").c_str(), console,
                shown, shown / elapsed);
    std::printf("%-52s %10.2f %d sent\n", ("development server: host and hubs (" + (o.capture.empty() ? std::string("polls") : o.capture) + ")").c_str(),
                host, o.sentAfter - o.sentBefore);
    const double consoleRatio = viewer > 0 ? console / viewer : 0;
    const double hostRatio = server > 0 ? host / server : 0;
    const double consoleLimit = o.actualSize ? 1.2 : 1.5;
    std::printf("  targets (%s%s): console / viewer %.2f <= %.1f %s; host / server %.2f <= 1.5 %s\n", mode.c_str(),
                how.c_str(), consoleRatio, consoleLimit, consoleRatio <= consoleLimit ? "PASS" : "MISS", hostRatio,
                hostRatio <= 1.5 ? "PASS" : "MISS");
  }
  return 0;
}
