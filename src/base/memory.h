// Allocator settings for a long-running process on a small box.
#pragma once

namespace varnel::memory {

// Caps the allocator at two arenas: with a thread per request and per
// task, glibc would otherwise keep freed memory in one arena per core
// pair, and resident memory creeps up over a day of receipts.
void LimitArenas();

// Returns freed heap memory to the system (after a large print job).
void Trim();

}  // namespace varnel::memory
