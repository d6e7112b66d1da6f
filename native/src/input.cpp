// Input injection and window control: the argument rules; the platform does the rest.
#include <cmath>

#include "platform/platform.h"
#include "quorvan_native.h"

namespace qv::native {

namespace {

// Fraction of the virtual desktop to 0..65535, clamped and truncated.
int normalise(double fraction) {
  if (std::isnan(fraction)) fraction = 0.0;  // NaN must not reach the integer conversion
  if (fraction < 0.0) fraction = 0.0;
  if (fraction > 1.0) fraction = 1.0;
  return static_cast<int>(fraction * 65535.0);
}

}  // namespace

}  // namespace qv::native

using namespace qv::native;

extern "C" {

QV_API int QV_CALL qv_key(int virtualKey, int pressed) noexcept {
  return platform::injectKey(static_cast<uint16_t>(virtualKey & 0xFFFF), pressed != 0);
}

QV_API int QV_CALL qv_char(int codeUnit) noexcept {
  return platform::injectCodeUnit(static_cast<uint16_t>(codeUnit & 0xFFFF));
}

QV_API int QV_CALL qv_mouse_move(double x, double y) noexcept {
  return platform::injectMove(normalise(x), normalise(y));
}

QV_API int QV_CALL qv_mouse_button(int button, int pressed) noexcept {
  const platform::MouseButton which = button == 1   ? platform::MouseButton::right
                                      : button == 2 ? platform::MouseButton::middle
                                                    : platform::MouseButton::left;
  return platform::injectButton(which, pressed != 0);
}

QV_API int QV_CALL qv_mouse_wheel(int amount) noexcept { return platform::injectWheel(amount); }

QV_API void QV_CALL qv_window_minimize(void) noexcept { platform::minimizeOwnWindow(); }

QV_API void QV_CALL qv_window_to_front(void) noexcept { platform::raiseOwnWindow(); }

}  // extern "C"
