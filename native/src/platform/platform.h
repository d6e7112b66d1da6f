// What the library needs from the windowing system. One implementation per platform
// (platform/x11, platform/win32), picked by CMake; callers never test for the platform.
//
// Every function is safe without a display: monitors() is empty, grab() fails, input and
// window functions do nothing and report 0 events.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "buffer.h"

namespace qv::native::platform {

// Virtual-desktop pixels, right and bottom exclusive.
struct Rect {
  int left = 0;
  int top = 0;
  int right = 0;
  int bottom = 0;
  int width() const { return right - left; }
  int height() const { return bottom - top; }
};

// Opens the display connection now rather than at first use; false without a display.
bool openDisplay() noexcept;
// Drops the connection and anything cached on it (shared-memory segments).
void closeDisplay() noexcept;

// Monitors in the system's order; when the system lists none, the whole screen at the origin.
// Empty only without a display.
std::vector<Rect> monitors() noexcept;

// Reads `source` from the screen and scales it by area averaging to outWidth x outHeight.
// The pointer is not drawn.
std::optional<BgraImage> grab(const Rect& source, int outWidth, int outHeight) noexcept;

// Input; each returns the number of events handed to the system.
enum class MouseButton { left, right, middle };
int injectKey(uint16_t virtualKey, bool pressed) noexcept;
// One UTF-16 code unit, typed (surrogate halves arrive in two calls, high first).
int injectCodeUnit(uint16_t unit) noexcept;
// Positions are 0..65535 over the whole virtual desktop.
int injectMove(int normalisedX, int normalisedY) noexcept;
int injectButton(MouseButton button, bool pressed) noexcept;
// Wheel units, 120 per notch, positive away from the user.
int injectWheel(int amount) noexcept;

void minimizeOwnWindow() noexcept;
void raiseOwnWindow() noexcept;

}  // namespace qv::native::platform
