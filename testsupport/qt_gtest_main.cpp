// gtest main that owns the Qt application object, so tests can run the event loop.
#include <gtest/gtest.h>

#include <cstdlib>

#ifdef QV_TEST_GUI
#include <QApplication>
using QvTestApp = QApplication;
#else
#include <QCoreApplication>
using QvTestApp = QCoreApplication;
#endif

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
  }
  ::testing::InitGoogleTest(&argc, argv);
  QvTestApp app(argc, argv);
  return RUN_ALL_TESTS();
}
