// This process's main window: the topmost top-level window whose _NET_WM_PID is ours, that
// is not transient for another window and is shown (mapped, or iconified by the window
// manager). The window manager's stacking list gives the order; without a window manager
// the root's children do.
#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <unistd.h>

#include <optional>
#include <vector>

#include "platform/platform.h"
#include "x11_display.h"

namespace qv::native::x11 {

namespace {

// The ICCCM value of WM_STATE for an iconified window, a long so that it compares directly with
// what longProperty returns.
constexpr long kIconicState = 3;

// Reads a list of window ids from a property. A missing property, another type and an empty list
// all come back as an empty vector, which topLevelWindows takes as the cue to try its next source.
// The length counts 32-bit units, so up to 65536 ids are read.
std::vector<Window> windowProperty(Display* dpy, Window w, const char* name) {
  std::vector<Window> out;
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(dpy, w, XInternAtom(dpy, name, False), 0, 1 << 16, False, XA_WINDOW,
                         &type, &format, &count, &after, &data) == Success &&
      data != nullptr) {
    if (type == XA_WINDOW && format == 32) {
      // Xlib hands format 32 data over as an array of C longs, even where long is 64 bits wide, so
      // a cast to uint32_t would read half-values there.
      const auto* ids = reinterpret_cast<const unsigned long*>(data);
      out.assign(ids, ids + count);
    }
    XFree(data);
  }
  return out;
}

// Reads the first value of a property. The optional keeps "not set" apart from a stored 0; a
// property of another type than wanted yields no items and so stays empty too.
std::optional<long> longProperty(Display* dpy, Window w, const char* name, Atom wanted) {
  std::optional<long> out;
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(dpy, w, XInternAtom(dpy, name, False), 0, 2, False, wanted, &type,
                         &format, &count, &after, &data) == Success &&
      data != nullptr) {
    if (format == 32 && count >= 1) out = *reinterpret_cast<const long*>(data);
    XFree(data);
  }
  return out;
}

// Topmost first.
std::vector<Window> topLevelWindows(Display* dpy, Window root) {
  // The stacking list runs from bottom to top, as do the children XQueryTree returns.
  // _NET_CLIENT_LIST is in mapping order, so there the reversal below puts the newest window
  // first.
  std::vector<Window> list = windowProperty(dpy, root, "_NET_CLIENT_LIST_STACKING");
  if (list.empty()) list = windowProperty(dpy, root, "_NET_CLIENT_LIST");
  if (list.empty()) {
    Window rootReturn = None, parent = None;
    Window* children = nullptr;
    unsigned count = 0;
    if (XQueryTree(dpy, root, &rootReturn, &parent, &children, &count) != 0 && children != nullptr) {
      list.assign(children, children + count);
      XFree(children);
    }
  }
  return {list.rbegin(), list.rend()};
}

bool isIconic(Display* dpy, Window w) {
  const Atom wmState = XInternAtom(dpy, "WM_STATE", False);
  // An empty optional compares unequal to any long, so a window without WM_STATE counts as not
  // iconified. The property's type is the WM_STATE atom itself.
  return longProperty(dpy, w, "WM_STATE", wmState) == kIconicState;
}

bool isShown(Display* dpy, Window w) {
  XWindowAttributes attributes{};
  // A window can vanish between being listed and being queried. The call then returns 0, and the
  // caller's ErrorTrap records the BadWindow.
  if (XGetWindowAttributes(dpy, w, &attributes) == 0) return false;
  return attributes.map_state == IsViewable || isIconic(dpy, w);
}

std::optional<Window> ownMainWindow(Display* dpy) {
  const Window root = DefaultRootWindow(dpy);
  const long pid = static_cast<long>(getpid());
  for (Window w : topLevelWindows(dpy, root)) {
    // Windows that do not state a process id are skipped as well, since an empty optional differs
    // from pid.
    if (longProperty(dpy, w, "_NET_WM_PID", XA_CARDINAL) != pid) continue;
    Window owner = None;
    if (XGetTransientForHint(dpy, w, &owner) != 0 && owner != None) continue;
    if (!isShown(dpy, w)) continue;
    return w;
  }
  return std::nullopt;
}

bool hasWindowManager(Display* dpy) {
  return !windowProperty(dpy, DefaultRootWindow(dpy), "_NET_SUPPORTING_WM_CHECK").empty();
}

// The message goes to the root window with both substructure masks, which is how a window manager
// receives requests; the window field names the window it is about.
void sendToRoot(Display* dpy, Window w, const char* message, long l0, long l1) {
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = w;
  event.xclient.message_type = XInternAtom(dpy, message, False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = l0;
  event.xclient.data.l[1] = l1;
  XSendEvent(dpy, DefaultRootWindow(dpy), False, SubstructureRedirectMask | SubstructureNotifyMask,
             &event);
}

}  // namespace

}  // namespace qv::native::x11

namespace qv::native::platform {

using namespace qv::native::x11;

void minimizeOwnWindow() noexcept {
  Display* dpy = display();
  if (dpy == nullptr) return;
  try {
    // The trap covers the search too, because windows of other programs may be destroyed while it
    // runs.
    ErrorTrap trap(dpy);
    if (std::optional<Window> w = ownMainWindow(dpy)) {
      XIconifyWindow(dpy, *w, static_cast<int>(DefaultScreen(dpy)));
    }
  } catch (...) {
  }
}

void raiseOwnWindow() noexcept {
  Display* dpy = display();
  if (dpy == nullptr) return;
  try {
    ErrorTrap trap(dpy);
    std::optional<Window> w = ownMainWindow(dpy);
    if (!w) return;
    // ICCCM: an iconified window returns to the normal state by being mapped again.
    if (isIconic(dpy, *w)) XMapRaised(dpy, *w);
    // Source 2 (a pager acting for the user), so the window manager does not refuse it as
    // focus stealing.
    sendToRoot(dpy, *w, "_NET_ACTIVE_WINDOW", 2, CurrentTime);
    // With no window manager nobody acts on the message above, so the window is raised and focused
    // directly.
    if (!hasWindowManager(dpy)) {
      XRaiseWindow(dpy, *w);
      XWindowAttributes attributes{};
      // XSetInputFocus raises BadMatch on a window that is not viewable. The query waits for its
      // reply, so it sees the effect of the map and raise requests sent before it.
      if (XGetWindowAttributes(dpy, *w, &attributes) != 0 && attributes.map_state == IsViewable) {
        XSetInputFocus(dpy, *w, RevertToParent, CurrentTime);
      }
    }
  } catch (...) {
  }
}

}  // namespace qv::native::platform
