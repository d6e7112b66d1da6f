#include "x11_display.h"

#include "platform/platform.h"

namespace qv::native::x11 {

namespace {

Display* connection = nullptr;
bool errorSeen = false;

int recordError(Display*, XErrorEvent*) {
  errorSeen = true;
  return 0;
}

}  // namespace

Display* display() noexcept {
  if (connection == nullptr) connection = XOpenDisplay(nullptr);
  return connection;
}

void closeConnection() noexcept {
  if (connection == nullptr) return;
  releaseCaptureResources();
  forgetSpareKeycodes();
  XCloseDisplay(connection);
  connection = nullptr;
}

ErrorTrap::ErrorTrap(Display* dpy) noexcept : dpy_(dpy) {
  XSync(dpy_, False);
  errorSeen = false;
  previous_ = XSetErrorHandler(recordError);
}

ErrorTrap::~ErrorTrap() {
  XSync(dpy_, False);
  XSetErrorHandler(previous_);
}

bool ErrorTrap::failed() noexcept {
  XSync(dpy_, False);
  return errorSeen;
}

}  // namespace qv::native::x11

namespace qv::native::platform {

bool openDisplay() noexcept { return x11::display() != nullptr; }
void closeDisplay() noexcept { x11::closeConnection(); }

}  // namespace qv::native::platform
