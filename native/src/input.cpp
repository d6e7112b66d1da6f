// Input injection and window control: the argument rules; the platform does the rest.
#include <cmath>

#include "platform/platform.h"
#include "quorvan_native.h"

namespace qv::native {

namespace {

constexpr int kWheelNotch = 120;

// Fraction of the virtual desktop to 0..65535, clamped and truncated.
int normalise(double fraction) {
  if (std::isnan(fraction)) fraction = 0.0;  // NaN must not reach the integer conversion
  if (fraction < 0.0) fraction = 0.0;
  if (fraction > 1.0) fraction = 1.0;
  return static_cast<int>(fraction * 65535.0);
}

struct InputState {
  int64_t wheelRemainder = 0;  // wheel units below one notch, kept for the next call
  uint32_t highSurrogate = 0;  // waiting for its low half
};

InputState& inputState() {
  static InputState state;
  return state;
}

}  // namespace

}  // namespace qv::native

using namespace qv::native;

extern "C" {

QV_API int QV_CALL qv_key(int virtual_key, int pressed) noexcept {
  return platform::injectKey(static_cast<uint16_t>(virtual_key & 0xFFFF), pressed != 0);
}

QV_API int QV_CALL qv_char(int code_unit) noexcept {
  const uint32_t unit = static_cast<uint32_t>(code_unit) & 0xFFFF;
  auto& state = inputState();
  if (unit >= 0xD800 && unit <= 0xDBFF) {
    state.highSurrogate = unit;
    return 0;
  }
  if (unit >= 0xDC00 && unit <= 0xDFFF) {
    const uint32_t high = state.highSurrogate;
    state.highSurrogate = 0;
    if (high == 0) return 0;  // a low half on its own types nothing
    return platform::injectCodePoint(0x10000 + ((high - 0xD800) << 10) + (unit - 0xDC00));
  }
  state.highSurrogate = 0;
  return platform::injectCodePoint(unit);
}

QV_API int QV_CALL qv_mouse_move(double x, double y) noexcept {
  return platform::injectMove(normalise(x), normalise(y));
}

QV_API int QV_CALL qv_mouse_button(int button, int pressed) noexcept {
  const int xButton = button == 1 ? 3 : button == 2 ? 2 : 1;
  return platform::injectButton(xButton, pressed != 0);
}

QV_API int QV_CALL qv_mouse_wheel(int amount) noexcept {
  auto& state = inputState();
  const int64_t total = state.wheelRemainder + amount;
  const int64_t notches = total / kWheelNotch;
  state.wheelRemainder = total % kWheelNotch;
  return platform::injectWheelNotches(static_cast<int>(notches));
}

QV_API void QV_CALL qv_window_minimize(void) noexcept { platform::minimizeOwnWindow(); }

QV_API void QV_CALL qv_window_to_front(void) noexcept { platform::raiseOwnWindow(); }

}  // extern "C"
