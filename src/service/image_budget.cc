/*
 * Keeps each counter under one lock, so Hold's check and count are one step and two callers cannot
 * both take the last room.
 */
#include "service/image_budget.h"

#include <algorithm>

namespace varnel {

bool ImageBudget::Hold(int64_t bytes, bool evenOver) {
  std::scoped_lock lock(mu_);
  // With a 4 MiB budget and 3 MiB held, holding 2 MiB fails; with evenOver it succeeds and held
  // becomes 5 MiB.
  if (!evenOver && held_ + bytes > budget_) return false;
  held_ += bytes;
  peak_ = std::max(peak_, held_);
  return true;
}

void ImageBudget::Release(int64_t bytes) {
  std::scoped_lock lock(mu_);
  held_ -= bytes;
}

void ImageBudget::NoteLetGo() {
  std::scoped_lock lock(mu_);
  ++letGo_;
}

ImageBudget::Usage ImageBudget::Now() const {
  std::scoped_lock lock(mu_);
  return Usage{held_, peak_, budget_, letGo_};
}

}  // namespace varnel
