#include "runner_app.h"

#include <QApplication>
#include <QGuiApplication>
#include <QIcon>
#include <QLayout>
#include <QPixmap>
#include <QPointer>
#include <QScreen>
#include <QWidget>
#include <QWindow>

#include <cstdio>
#include <memory>

#include "main.h"

namespace qv::runner {

namespace {

constexpr QPoint originDip{10, 10};
constexpr QSize outerSizeDip{1280, 720};

enum class StartState { pending, started, failed };

void fail(const char* what, const char* detail) {
  std::fprintf(stderr, "quorvan_client: %s%s%s\n", what, detail[0] != '\0' ? ": " : "", detail);
  std::fflush(stderr);
}

// The window stays hidden until the console has drawn its first frame. Qt paints a widget
// only once it is asked to, so the first frame is drawn here off screen; the window then shows
// complete content from its first expose, never an empty frame.
void showAfterFirstFrame(QWidget* window, QSize outerSize) {
  window->ensurePolished();
  if (window->layout() != nullptr) {
    window->layout()->activate();
  }
  QPixmap firstFrame(window->size() * window->devicePixelRatioF());
  firstFrame.setDevicePixelRatio(window->devicePixelRatioF());
  window->render(&firstFrame);
  window->showNormal();
  // The requested size is the outer one: take off the frame once the window manager has told
  // its size.
  if (QWindow* handle = window->windowHandle()) {
    const QMargins frame = handle->frameMargins();
    if (!frame.isNull()) {
      window->resize(outerSize.shrunkBy(frame));
    }
  }
}

void startConsole(QPointer<QWidget> window, QStringList arguments, QSize outerSize,
                  std::unique_ptr<Console>* console, StartState* state) {
  try {
    *console = consoleMain(arguments, window.data());
  } catch (const std::exception& e) {
    fail("the console could not be created", e.what());
    *state = StartState::failed;
    QCoreApplication::exit(1);
    return;
  }
  if (!window) {
    return;
  }
  *state = StartState::started;
  showAfterFirstFrame(window.data(), outerSize);
}

}  // namespace

int run(QApplication& app, const QStringList& arguments) {
  QApplication::setWindowIcon(QIcon(QStringLiteral(":/quorvan_client.png")));
  QGuiApplication::setDesktopFileName(QStringLiteral("com.quorvan.Console"));
  QApplication::setQuitOnLastWindowClosed(true);

  // Declared before the window, so the window (and the console's screens) go first.
  std::unique_ptr<Console> console;
  QWidget window;
  window.setWindowTitle(QStringLiteral("quorvan_client"));

  QScreen* screen = QGuiApplication::screenAt(originDip);
  if (screen == nullptr) {
    screen = QGuiApplication::primaryScreen();
  }
  if (screen == nullptr) {
    fail("the main window could not be created", "no screen");
    return 1;
  }
  // Position and size are given in 96-dpi units and truncated after scaling.
  const qreal scale = screen->logicalDotsPerInch() / 96.0;
  const QSize outerSize(static_cast<int>(outerSizeDip.width() * scale),
                        static_cast<int>(outerSizeDip.height() * scale));
  window.move(static_cast<int>(originDip.x() * scale), static_cast<int>(originDip.y() * scale));
  window.resize(outerSize);
  window.winId();  // creates the native window, still hidden
  if (window.windowHandle() == nullptr) {
    fail("the main window could not be created", "");
    return 1;
  }

  StartState state = StartState::pending;
  startConsole(&window, arguments, outerSize, &console, &state);
  if (state == StartState::failed) {
    return 1;
  }
  return app.exec();
}

}  // namespace qv::runner
