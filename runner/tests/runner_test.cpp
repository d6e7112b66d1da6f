/*
 * Tests the runner from two sides: once inside this process through run, and once as a separate
 * executable whose exit code and error output are checked. The first test needs a QApplication
 * that already exists and a usable screen, while the second strips the display settings from the
 * child's environment only.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QScreen>
#include <QTimer>
#include <QWidget>

#include "main.h"
#include "runner_app.h"

namespace {

// Looks the window up by title because run keeps it as a local variable and hands out no pointer.
QWidget* mainWindow() {
  for (QWidget* w : QApplication::topLevelWidgets()) {
    if (w->windowTitle() == QLatin1String("quorvan_client")) {
      return w;
    }
  }
  return nullptr;
}

// The whole runner in this process: window, console inside it, event loop, close.
TEST(Runner, OpensTheConsoleInItsWindowAndEndsWithZeroWhenTheWindowIsClosed) {
  const QString settings =
      QDir(QCoreApplication::applicationDirPath()).filePath("quorvan_client.config.json");
  // Noted before the run, so that the cleanup deletes only a settings file this test caused and
  // leaves an existing one alone.
  const bool hadSettings = QFile::exists(settings);

  bool checked = false;
  // Queued before run is called, because run blocks in the event loop until the window closes. The
  // close at the end of this callback is what lets run return 0, and checked proves that the
  // callback got past finding the window.
  QTimer::singleShot(0, qApp, [&] {
    QWidget* window = mainWindow();
    ASSERT_NE(window, nullptr);
    checked = true;
    EXPECT_TRUE(window->isVisible());
    const qreal scale = window->screen()->logicalDotsPerInch() / 96.0;
    // Origin and size are the outer ones, frame included.
    EXPECT_EQ(window->frameGeometry().topLeft(), QPoint(int(10 * scale), int(10 * scale)));
    EXPECT_EQ(window->frameGeometry().size(), QSize(int(1280 * scale), int(720 * scale)));
    auto* root = window->findChild<qv::QuorvanClientApp*>();
    ASSERT_NE(root, nullptr);
    EXPECT_TRUE(root->isVisible());
    EXPECT_EQ(root->layoutDirection(), Qt::RightToLeft);
    EXPECT_NE(root->home(), nullptr);
    window->close();
  });
  EXPECT_EQ(qv::runner::run(*qApp, {QStringLiteral("--قدیمی"), QStringLiteral("x")}), 0);
  EXPECT_TRUE(checked);
  if (!hadSettings) {
    QFile::remove(settings);  // written by the console's first start next to this executable
  }
}

TEST(Runner, WithoutADisplayItExitsWithOneAndSaysWhy) {
  QProcess runner;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.remove("DISPLAY");
  env.remove("WAYLAND_DISPLAY");
  // Removed too, because a value such as "offscreen" would make the runner skip its display check
  // and start normally.
  env.remove("QT_QPA_PLATFORM");
  runner.setProcessEnvironment(env);
  runner.start(QStringLiteral(QV_RUNNER_EXECUTABLE), {});
  ASSERT_TRUE(runner.waitForFinished(30000));
  EXPECT_EQ(runner.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(runner.exitCode(), 1);
  EXPECT_TRUE(runner.readAllStandardError().contains("quorvan_client: the main window could not be created"));
}

}  // namespace
