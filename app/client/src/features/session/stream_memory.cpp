#include "features/session/stream_memory.h"

#include <cstdlib>  // defines __GLIBC__ on the C library that has mallopt

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace qv {

void keepStreamBuffersMapped() {
#if defined(__GLIBC__)
  // Blocks up to the largest the library serves from its heaps (a 4K picture is 32 MiB) come
  // from the heap rather than from a mapping of their own, and up to 256 MiB freed at the top
  // of a heap stays for the next frame. Bounded: beyond it the heap is trimmed as before.
  mallopt(M_MMAP_THRESHOLD, 32 * 1024 * 1024);
  mallopt(M_TRIM_THRESHOLD, 256 * 1024 * 1024);
#endif
}

}  // namespace qv
