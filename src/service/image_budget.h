// The memory that receipts waiting for their printer keep their images in.
// A receipt whose image does not fit in what is left lets go of it and reads
// it back from its record on disk when its turn comes (jobs.cc), so a slow
// printer and a burst of tills grow the records on disk, not the memory.
// Without a record to read back from (the history off, or not writable)
// the image stays in memory all the same, counted over the budget.
//
// Thread safety: every operation may be called from any thread.
#pragma once

#include <cstdint>
#include <mutex>

namespace varnel {

// Room for about 19 images of a long receipt (576 dots x 3,000 rows): more
// than a shop's printer has waiting, and small beside what 64 tills sending
// at once hold in their bodies and decoded images.
inline constexpr int64_t kWaitingImageBudget = int64_t{4} * 1024 * 1024;

class ImageBudget {
 public:
  explicit ImageBudget(int64_t budget) : budget_(budget) {}
  ImageBudget(const ImageBudget&) = delete;
  ImageBudget& operator=(const ImageBudget&) = delete;

  // Counts `bytes` as held when they fit in what is left of the budget, or
  // whatever is left with `evenOver`. False, nothing counted, otherwise.
  bool Hold(int64_t bytes, bool evenOver = false);
  // Gives back bytes that Hold counted.
  void Release(int64_t bytes);
  // Counts an image that did not fit and waits on disk.
  void NoteLetGo();

  struct Usage {
    int64_t held = 0;    // bytes held now
    int64_t peak = 0;    // the most ever held at once
    int64_t budget = 0;
    int64_t letGo = 0;   // images that waited on disk, since the start
  };
  Usage Now() const;

 private:
  const int64_t budget_;
  mutable std::mutex mu_;  // guards the fields below
  int64_t held_ = 0;
  int64_t peak_ = 0;
  int64_t letGo_ = 0;
};

}  // namespace varnel
