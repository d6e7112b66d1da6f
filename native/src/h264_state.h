// Read-only views of the H.264 state, for tests and benchmarks.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qv::native {

size_t h264StagingSize() noexcept;
// Timestamp the next submitted frame will carry.
int64_t h264NextTimestamp() noexcept;
// Bitrate (kbit/s) and frame rate the open encoder was opened with; 0 when none is open.
int h264EncoderBitrate() noexcept;
int h264EncoderFrameRate() noexcept;

// What the library gives back when it is unloaded: the H.264 staging buffer, nothing else.
void releaseAtUnload() noexcept;

}  // namespace qv::native
