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

// Input. Positions are 0..65535 over the virtual desktop; buttons 1 left, 2 middle, 3 right.
int injectKey(uint16_t virtualKey, bool pressed) noexcept;
int injectCodePoint(uint32_t codePoint) noexcept;
int injectMove(int normalisedX, int normalisedY) noexcept;
int injectButton(int button, bool pressed) noexcept;
// One wheel click per notch; positive turns away from the user.
int injectWheelNotches(int notches) noexcept;

void minimizeOwnWindow() noexcept;
void raiseOwnWindow() noexcept;

}  // namespace qv::native::platform
