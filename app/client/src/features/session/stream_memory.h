#pragma once

namespace qv {

// Every frame passes through buffers of a few hundred kilobytes to a few megabytes (the message,
// its bytes, pictures). By default the C library hands such blocks back to the system as soon as
// they are freed, so the next frame's buffers fault in page by page again, which on a virtual
// machine costs more than the copying itself. Called once at start.
void keepStreamBuffersMapped();

}  // namespace qv
