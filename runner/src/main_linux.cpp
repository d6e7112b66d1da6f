// quorvan_client on Linux: the runner's window and event loop around the console.
#include <QApplication>
#include <QByteArray>
#include <QStringList>

#include <cstdio>

#include "features/session/stream_memory.h"
#include "runner_app.h"
#include "runner_info.h"

namespace {

// Qt aborts when it cannot reach a display; the runner reports that as a window that could
// not be created instead.
bool displayReachable() {
  const QByteArray platform = qgetenv("QT_QPA_PLATFORM");
  if (!platform.isEmpty() && !platform.startsWith("xcb") && !platform.startsWith("wayland")) {
    return true;  // offscreen, vnc, ...
  }
  return !qgetenv("DISPLAY").isEmpty() || !qgetenv("WAYLAND_DISPLAY").isEmpty();
}

}  // namespace

int main(int argc, char** argv) {
  // Every argument after the program name, as UTF-8 text, before Qt takes out its own.
  QStringList arguments;
  for (int i = 1; i < argc; ++i) {
    arguments.append(QString::fromUtf8(argv[i]));
  }
  if (const auto information = qv::runner::informationRequested(arguments)) {
    std::fputs(information->toUtf8().constData(), stdout);
    return 0;
  }
  if (!displayReachable()) {
    std::fprintf(stderr, "quorvan_client: the main window could not be created: no display (DISPLAY is not set)\n");
    return 1;
  }
  qv::keepStreamBuffersMapped();
  QApplication app(argc, argv);
  return qv::runner::run(app, arguments);
}
