// Process-wide state of the capture side. Callers serialise their calls, so nothing here is
// locked.
#pragma once

#include <memory>
#include <optional>

#include "buffer.h"
#include "jpeg_encoder.h"
#include "platform/platform.h"

namespace qv::native {

struct CaptureState {
  int scalePercent = 100;     // stored unchecked, clamped at capture time
  int monitorIndex = 0;       // stored unchecked, resolved at each use
  bool fullFrameRequested = true;
  std::unique_ptr<JpegEncoder> jpeg;  // present while started (qv_init)
  BgraImage reference;  // last image of a successful qv_capture_diff
};

CaptureState& captureState() noexcept;

// The monitor list resolved at this moment: index in range, else the first entry. Without a
// display the rectangle is empty.
platform::Rect selectedMonitor() noexcept;

// Grabs the selected monitor at the effective scale (25..100 %).
std::optional<BgraImage> grabSelectedMonitor() noexcept;

// Scaled size of a w x h monitor at `percent` (clamped 25..100); never below 1.
int scaledExtent(int extent, int percent) noexcept;

}  // namespace qv::native
