// Allocator settings for a long-running process on a small box.
#pragma once

#include <chrono>

namespace varnel::memory {

// Caps the allocator at two arenas and fixes the size from which blocks
// get their own mapping: with a thread per request and per task and large
// short-lived buffers, glibc would otherwise keep freed memory in many
// arenas and a fragmented heap, and resident memory creeps up over a day
// of receipts.
void LimitArenas();

// Makes sure the program runs without glibc's per-thread cache of freed
// blocks, which glibc can only be told at start: when GLIBC_TUNABLES does not
// hold the setting yet, adds it and executes the program again in place
// (same process id and arguments). Returns when it is in force, or when
// re-executing is not possible.
//
// Long-lived threads (the HTTP I/O and worker threads) would keep up to
// seven freed blocks of every small size each, scattered over the heap, and
// every such block keeps a whole page resident that trimming cannot give
// back; in a three-minute soak that alone added about 2 MiB.
void EnsureTunables(char** argv);

// Starts a thread, once per process, that every `period` trims the heap if
// it was used since the last look. Freed pages scattered inside the heap
// are never returned by glibc on its own; trimming on a schedule rather
// than after every job keeps the cost off the print path, and an idle
// server is back at its resting size within one period.
void StartTrimmer(std::chrono::milliseconds period);

}  // namespace varnel::memory
