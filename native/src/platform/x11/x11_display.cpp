#include "x11_display.h"

#include "platform/platform.h"

namespace qv::native::x11 {

namespace {

Display* connection = nullptr;
bool connectionLost = false;
bool errorSeen = false;

int recordError(Display*, XErrorEvent*) {
  errorSeen = true;
  return 0;
}

// Xlib's default answer to a lost server is exit(); the host program must survive an X
// server restart, so our connection is only marked lost and reopened at the next use. The
// I/O error handler is process-wide: other connections keep the handler they had.
XIOErrorHandler previousIoHandler = nullptr;

int onIoError(Display* dpy) {
  if (dpy == connection) return 0;  // the exit handler below takes it from here
  return previousIoHandler != nullptr ? previousIoHandler(dpy) : 0;
}

void markLost(Display*, void*) { connectionLost = true; }

void watchConnection(Display* dpy) {
  static bool installed = false;
  if (!installed) {
    previousIoHandler = XSetIOErrorHandler(onIoError);
    installed = true;
  }
  XSetIOErrorExitHandler(dpy, markLost, nullptr);
}

}  // namespace

Display* display() noexcept {
  if (connection != nullptr && connectionLost) closeConnection();
  if (connection == nullptr) {
    connection = XOpenDisplay(nullptr);
    connectionLost = false;
    if (connection != nullptr) watchConnection(connection);
  }
  return connection;
}

void closeConnection() noexcept {
  if (connection == nullptr) return;
  releaseCaptureResources();
  releaseSpareKeycodes(connection, !connectionLost);
  XCloseDisplay(connection);
  connection = nullptr;
  connectionLost = false;
}

// No sync on entry: every earlier request on this connection is ours too, and an error still
// in flight is better recorded here than handed to the default handler, which exits.
ErrorTrap::ErrorTrap(Display* dpy) noexcept : _dpy(dpy) {
  errorSeen = false;
  _previous = XSetErrorHandler(recordError);
}

ErrorTrap::~ErrorTrap() {
  // One round trip unless failed() has just made one and nothing was sent since.
  if (XNextRequest(_dpy) - 1 != LastKnownRequestProcessed(_dpy)) XSync(_dpy, False);
  XSetErrorHandler(_previous);
}

bool ErrorTrap::failed() noexcept {
  XSync(_dpy, False);
  return errorSeen || connectionLost;
}

bool ErrorTrap::failedByNow() const noexcept { return errorSeen || connectionLost; }

bool connectionLostNow() noexcept { return connection != nullptr && connectionLost; }

}  // namespace qv::native::x11

namespace qv::native::platform {

bool openDisplay() noexcept { return x11::display() != nullptr; }
void closeDisplay() noexcept { x11::closeConnection(); }

}  // namespace qv::native::platform
