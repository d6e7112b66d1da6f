#pragma once
// A private Xvfb for tests that stream a real display: a free display number chosen by the
// server itself, stopped with the object (or with the test process, however that ends). Plus a
// test-side connection to draw on it and read the pointer. No X11 types leak out of here.

#include <QPoint>
#include <QProcess>
#include <QString>

namespace qv::devserver::test {

class PrivateDisplay {
 public:
  static bool xvfbInstalled();

  PrivateDisplay(int width, int height);
  ~PrivateDisplay();
  PrivateDisplay(const PrivateDisplay&) = delete;
  PrivateDisplay& operator=(const PrivateDisplay&) = delete;

  bool running() const { return _connection != nullptr; }
  const QString& name() const { return _name; }  // ":N"

  // Fills a rectangle of the root window with 0xRRGGBB.
  void fillRect(int x, int y, int width, int height, quint32 rgb);
  // Maps a plain window of colour 0xRRGGBB, as a program opening one would; it stays until the
  // display goes.
  void showWindow(int x, int y, int width, int height, quint32 rgb);
  // Where the pointer is on the root window.
  QPoint pointer();

 private:
  QProcess _xvfb;
  QString _name;
  void* _connection = nullptr;  // Display*
};

}  // namespace qv::devserver::test
