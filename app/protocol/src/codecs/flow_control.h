#pragma once
// Frame flow control between a host and the console. Both sides build against these numbers, so
// a change to one is checked against the other here.

namespace qv {

// Frames a host sends ahead of their acknowledgements; more only adds latency on a slow link.
inline constexpr int kMaxFramesInFlight = 3;

// Frames the console queues before it drops stale changed-region frames to catch up.
inline constexpr int kMaxQueuedFrames = 4;

// The console drops queued frames without acknowledging them. A host that keeps to its window
// must never lose a frame it was allowed to send, or its credit never comes back.
static_assert(kMaxQueuedFrames >= kMaxFramesInFlight,
              "the console's queue must hold every frame a host may have in flight");

}  // namespace qv
