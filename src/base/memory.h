// Allocator settings for a long-running process on a small box.
#pragma once

namespace varnel::memory {

// Caps the allocator at two arenas and fixes the size from which blocks
// get their own mapping: with a thread per request and per task and large
// short-lived buffers, glibc would otherwise keep freed memory in many
// arenas and a fragmented heap, and resident memory creeps up over a day
// of receipts.
void LimitArenas();

// Returns freed heap memory to the system (after a large print job).
void Trim();

}  // namespace varnel::memory
