#include "base/memory.h"

#include <malloc.h>

namespace varnel::memory {

void LimitArenas() { mallopt(M_ARENA_MAX, 2); }

void Trim() { malloc_trim(0); }

}  // namespace varnel::memory
