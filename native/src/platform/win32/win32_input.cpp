// Synthetic input through SendInput; every field not named stays 0.
#include <windows.h>

#include "platform/platform.h"

namespace qv::native::platform {

namespace {

// Returns how many events the system accepted, which is 0 when input is blocked.
int send(INPUT* inputs, UINT count) {
  return static_cast<int>(SendInput(count, inputs, sizeof(INPUT)));
}

INPUT mouse(LONG dx, LONG dy, DWORD data, DWORD flags) {
  INPUT input{};
  input.type = INPUT_MOUSE;
  input.mi.dx = dx;
  input.mi.dy = dy;
  input.mi.mouseData = data;
  input.mi.dwFlags = flags;
  return input;
}

}  // namespace

int injectKey(uint16_t virtualKey, bool pressed) noexcept {
  INPUT input{};
  input.type = INPUT_KEYBOARD;
  input.ki.wVk = virtualKey;
  // There is no flag for a press; a key event without KEYEVENTF_KEYUP is one.
  input.ki.dwFlags = pressed ? 0 : KEYEVENTF_KEYUP;
  return send(&input, 1);
}

int injectCodeUnit(uint16_t unit) noexcept {
  // Press and release in one call, so nothing else can come between them.
  INPUT inputs[2]{};
  // For KEYEVENTF_UNICODE the character travels in wScan and wVk must stay 0.
  for (INPUT& input : inputs) {
    input.type = INPUT_KEYBOARD;
    input.ki.wScan = unit;
    input.ki.dwFlags = KEYEVENTF_UNICODE;
  }
  // Only the second event becomes the release, so full success returns 2.
  inputs[1].ki.dwFlags |= KEYEVENTF_KEYUP;
  return send(inputs, 2);
}

int injectMove(int normalisedX, int normalisedY) noexcept {
  // MOUSEEVENTF_ABSOLUTE makes the values positions rather than offsets, and
  // MOUSEEVENTF_VIRTUALDESK spreads them over all monitors instead of the primary one.
  INPUT input = mouse(normalisedX, normalisedY, 0, MOUSEEVENTF_MOVE | MOUSEEVENTF_VIRTUALDESK | MOUSEEVENTF_ABSOLUTE);
  return send(&input, 1);
}

int injectButton(MouseButton button, bool pressed) noexcept {
  DWORD flags = 0;
  switch (button) {
    case MouseButton::right: flags = pressed ? MOUSEEVENTF_RIGHTDOWN : MOUSEEVENTF_RIGHTUP; break;
    case MouseButton::middle: flags = pressed ? MOUSEEVENTF_MIDDLEDOWN : MOUSEEVENTF_MIDDLEUP; break;
    case MouseButton::left: flags = pressed ? MOUSEEVENTF_LEFTDOWN : MOUSEEVENTF_LEFTUP; break;
  }
  // Without a move flag the click lands where the pointer already is, so injectMove has to come
  // first.
  INPUT input = mouse(0, 0, 0, flags);
  return send(&input, 1);
}

int injectWheel(int amount) noexcept {
  // A negative amount survives the cast bit for bit: -120 becomes 0xFFFFFF88, which the system
  // reads as signed.
  INPUT input = mouse(0, 0, static_cast<DWORD>(amount), MOUSEEVENTF_WHEEL);
  return send(&input, 1);
}

}  // namespace qv::native::platform
