/*
 * Starts an Xvfb process, learns its display number from its output and opens an Xlib connection
 * to it. That connection is the one sign of success: if any step of the constructor fails it stays
 * null, and drawing and pointer queries then do nothing. Drawing calls wait for the server, so a
 * test can look for the result at once. The destructor closes the connection before it stops the
 * process.
 */
#include "private_display.h"

#include <QStandardPaths>
#include <QThread>

#include <signal.h>
#include <sys/prctl.h>

// Last: Xlib's macros (None, Bool, Status) clash with names in Qt's headers.
#include <X11/Xlib.h>

namespace qv::devserver::test {

namespace {

Display* dpy(void* connection) {
  return static_cast<Display*>(connection);
}

}  // namespace

bool PrivateDisplay::xvfbInstalled() {
  return !QStandardPaths::findExecutable(QStringLiteral("Xvfb")).isEmpty();
}

PrivateDisplay::PrivateDisplay(int width, int height) {
  if (!xvfbInstalled()) return;
  // The server goes with the test process even when that one is killed.
  _xvfb.setChildProcessModifier([] { prctl(PR_SET_PDEATHSIG, SIGTERM); });
  // Standard output must carry nothing but the display number, so error output is kept apart and
  // discarded.
  _xvfb.setProcessChannelMode(QProcess::SeparateChannels);
  _xvfb.setStandardErrorFile(QProcess::nullDevice());
  // -displayfd 1: the server picks a free number and writes it to its standard output once it
  // listens.
  _xvfb.start(QStringLiteral("Xvfb"),
              {QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-screen"),
               QStringLiteral("0"), QStringLiteral("%1x%2x24").arg(width).arg(height),
               QStringLiteral("-nolisten"), QStringLiteral("tcp"), QStringLiteral("-noreset")});
  if (!_xvfb.waitForStarted(5'000)) return;
  QByteArray number;
  // The number may come in pieces, "12" and then "3", so the newline marks it complete. The wait
  // is at most about 10 s.
  for (int i = 0; i < 100 && !number.contains('\n'); ++i) {
    _xvfb.waitForReadyRead(100);
    number += _xvfb.readAllStandardOutput();
    if (_xvfb.state() != QProcess::Running) return;
  }
  if (!number.contains('\n')) return;
  // "99" and its newline become ":99".
  _name = QLatin1Char(':') + QString::fromLatin1(number.trimmed());
  // Up to 100 tries, 20 ms apart.
  for (int i = 0; i < 100 && !_connection; ++i) {
    _connection = XOpenDisplay(_name.toLatin1().constData());
    if (!_connection) QThread::msleep(20);
  }
}

PrivateDisplay::~PrivateDisplay() {
  // Goes first because Xlib's default handler exits the whole process when a connection in use
  // loses its server.
  if (_connection) XCloseDisplay(dpy(_connection));
  if (_xvfb.state() != QProcess::NotRunning) {
    _xvfb.terminate();
    // After kill(), the last wait lets QProcess collect the ended process.
    if (!_xvfb.waitForFinished(3'000)) _xvfb.kill();
    _xvfb.waitForFinished(1'000);
  }
}

void PrivateDisplay::fillRect(int x, int y, int width, int height, quint32 rgb) {
  if (!_connection) return;
  Display* d = dpy(_connection);
  const Window root = DefaultRootWindow(d);
  GC gc = XCreateGC(d, root, 0, nullptr);
  XSetForeground(d, gc, rgb);
  XFillRectangle(d, root, gc, x, y, static_cast<unsigned>(width), static_cast<unsigned>(height));
  XFreeGC(d, gc);
  // Xlib buffers requests; this sends them and waits until the server has handled them. False
  // keeps queued events.
  XSync(d, False);
}

void PrivateDisplay::showWindow(int x, int y, int width, int height, quint32 rgb) {
  if (!_connection) return;
  Display* d = dpy(_connection);
  // The colour is the window's background, which the server paints itself on mapping, so no expose
  // event needs an answer.
  const Window window =
      XCreateSimpleWindow(d, DefaultRootWindow(d), x, y, static_cast<unsigned>(width),
                          static_cast<unsigned>(height), 0, 0, rgb);
  XMapWindow(d, window);
  XSync(d, False);
}

QPoint PrivateDisplay::pointer() {
  // Without a connection the result is (0, 0), the same as a pointer in the top left corner.
  if (!_connection) return {};
  Display* d = dpy(_connection);
  Window rootReturn = 0;
  Window child = 0;
  int rootX = 0;
  int rootY = 0;
  int winX = 0;
  int winY = 0;
  unsigned int mask = 0;
  // Waits for the server's reply, so no XSync is needed.
  XQueryPointer(d, DefaultRootWindow(d), &rootReturn, &child, &rootX, &rootY, &winX, &winY,
                &mask);
  return QPoint(rootX, rootY);
}

}  // namespace qv::devserver::test
