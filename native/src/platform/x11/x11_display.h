// The library's one X connection, opened on first use (or by qv_init) and closed by
// qv_shutdown, plus a scope that turns X protocol errors into a flag instead of the default
// handler's exit().
#pragma once

#include <X11/Xlib.h>

namespace qv::native::x11 {

// The connection to $DISPLAY, or null when there is none. A failed open is retried next time.
Display* display() noexcept;
void closeConnection() noexcept;
// The server went away during the current call; what it answered is not to be trusted.
bool connectionLostNow() noexcept;

// While alive, X errors raised by this thread's requests are recorded rather than fatal.
// failed() syncs with the server first, so every request made in the scope is accounted for.
class ErrorTrap {
 public:
  explicit ErrorTrap(Display* dpy) noexcept;
  ~ErrorTrap();
  ErrorTrap(const ErrorTrap&) = delete;
  ErrorTrap& operator=(const ErrorTrap&) = delete;
  // Also true when the connection was lost.
  bool failed() noexcept;
  // Without the extra round trip: for use right after a request that waited for its reply,
  // whose error (if any) has then already arrived.
  bool failedByNow() const noexcept;

 private:
  Display* _dpy;
  int (*_previous)(Display*, XErrorEvent*);
};

// Called by closeConnection so the capture side can drop what it cached on the connection.
void releaseCaptureResources() noexcept;
// Empties the keycodes typed characters were bound to, when the connection still works.
void releaseSpareKeycodes(Display* dpy, bool reachable) noexcept;

}  // namespace qv::native::x11
