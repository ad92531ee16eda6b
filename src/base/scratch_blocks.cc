#include "base/scratch_blocks.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <vector>

namespace varnel::scratch {
namespace {

// Every block starts with its header, so Release needs no size. `mapped` is
// the length of the mapping, or 0 for a block from malloc.
struct alignas(std::max_align_t) Header {
  std::size_t mapped;
};

std::size_t pageSize() {
  static const std::size_t size = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  return size;
}

class Cache {
 public:
  // A cached mapping of exactly `length` bytes, or nullptr.
  void* Take(std::size_t length) {
    std::scoped_lock lock(mu_);
    for (auto it = free_.begin(); it != free_.end(); ++it) {
      if (it->length != length) continue;
      void* block = it->block;
      bytes_ -= length;
      *it = free_.back();
      free_.pop_back();
      return block;
    }
    return nullptr;
  }

  // Keeps `block` for reuse when it fits under the cap.
  bool Keep(void* block, std::size_t length) {
    std::scoped_lock lock(mu_);
    if (bytes_ + length > kScratchCache) return false;
    try {
      free_.push_back({block, length});
    } catch (...) {
      return false;
    }
    bytes_ += length;
    return true;
  }

  CacheFigures Figures() {
    std::scoped_lock lock(mu_);
    return {free_.size(), bytes_};
  }

 private:
  struct Free {
    void* block;
    std::size_t length;
  };
  std::mutex mu_;
  std::vector<Free> free_;
  std::size_t bytes_ = 0;
};

Cache& cache() {
  // Never destroyed: blocks may be released by threads that outlive main.
  static Cache* const c = new Cache;
  return *c;
}

}  // namespace

void* Allocate(std::size_t size) noexcept {
  if (size > SIZE_MAX / 2) return nullptr;
  std::size_t total = size + sizeof(Header);
  Header* h = nullptr;
  if (size < kScratchMinimum) {
    h = static_cast<Header*>(std::malloc(total));
    if (h == nullptr) return nullptr;
    h->mapped = 0;
  } else {
    std::size_t page = pageSize();
    std::size_t length = (total + page - 1) / page * page;
    void* block = cache().Take(length);
    if (block == nullptr) {
      block = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (block == MAP_FAILED) return nullptr;
    }
    h = static_cast<Header*>(block);
    h->mapped = length;
  }
  return h + 1;
}

void Release(void* block) noexcept {
  if (block == nullptr) return;
  Header* h = static_cast<Header*>(block) - 1;
  if (h->mapped == 0) {
    std::free(h);
    return;
  }
  std::size_t length = h->mapped;
  if (!cache().Keep(h, length)) ::munmap(h, length);
}

CacheFigures Cached() noexcept { return cache().Figures(); }

}  // namespace varnel::scratch
