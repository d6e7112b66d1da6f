// quorvan_client on Windows: console and COM prepared, UTF-8 arguments, the title bar that
// follows the system's light/dark setting, then the shared window and event loop.
#include <windows.h>

#include <QAbstractNativeEventFilter>
#include <QApplication>
#include <QStringList>
#include <QWidget>

#include <cstdio>

#include "features/session/stream_memory.h"
#include "runner_app.h"
#include "runner_info.h"
#include "win32/com_apartment.h"
#include "win32/command_line.h"
#include "win32/console_attach.h"
#include "win32/title_bar_theme.h"

namespace {

// Applies the title-bar theme to every top-level window when it appears and again whenever the
// user switches between light and dark.
class TitleBarThemeFilter : public QAbstractNativeEventFilter {
 public:
  bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr*) override {
    if (eventType != "windows_generic_MSG") {
      return false;
    }
    const MSG* msg = static_cast<const MSG*>(message);
    if (msg->message == WM_CREATE || qv::win32::isColorSchemeChange(msg->message)) {
      qv::win32::applyTitleBarTheme(msg->hwnd);
    }
    return false;
  }
};

}  // namespace

int main(int argc, char** argv) {
  qv::win32::attachConsole();
  const qv::win32::ComApartment com;

  QStringList arguments;
  for (const std::string& argument : qv::win32::commandLineArgumentsUtf8()) {
    arguments.append(QString::fromStdString(argument));
  }
  if (const auto information = qv::runner::informationRequested(arguments)) {
    std::fputs(information->toUtf8().constData(), stdout);
    std::fflush(stdout);
    return 0;
  }
  qv::keepStreamBuffersMapped();
  QApplication app(argc, argv);
  TitleBarThemeFilter themeFilter;
  app.installNativeEventFilter(&themeFilter);
  return qv::runner::run(app, arguments);
}
