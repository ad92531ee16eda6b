#include "base/memory.h"

#include <malloc.h>

namespace varnel::memory {

void LimitArenas() {
  mallopt(M_ARENA_MAX, 2);
  // A fixed threshold keeps every large buffer (request bodies, rasters,
  // encoded pages) in its own mapping that goes back to the system when
  // freed; glibc's sliding threshold would move them into the heap, where
  // they fragment it.
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);
}

void Trim() { malloc_trim(0); }

}  // namespace varnel::memory
