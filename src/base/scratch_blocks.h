// Scratch blocks for the large, short-lived working memory of libraries that
// let us supply their allocator (a PNG encoder's compression state).
//
// malloc keeps a freed block in the arena of the thread that freed it, and a
// busy service runs these on many threads at once, so each burst leaves
// every arena holding its own copy of that memory after the load has gone.
// Blocks of kScratchMinimum bytes or more are mapped from the system instead
// and, once released, kept in one shared cache of at most kScratchCache
// bytes for whichever thread asks next; a block the cache cannot keep goes
// back to the system at once. Smaller requests go to malloc.
#pragma once

#include <cstddef>

namespace varnel::scratch {

inline constexpr std::size_t kScratchMinimum = 16 * 1024;
inline constexpr std::size_t kScratchCache = 2 * 1024 * 1024;

// A block of at least `size` bytes, aligned for any type; nullptr when the
// system has no memory left.
void* Allocate(std::size_t size) noexcept;
// Gives back a block from Allocate; nullptr does nothing.
void Release(void* block) noexcept;

// What the cache holds now: for tests and figures.
struct CacheFigures {
  std::size_t blocks = 0;
  std::size_t bytes = 0;
};
CacheFigures Cached() noexcept;

}  // namespace varnel::scratch
