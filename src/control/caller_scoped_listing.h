// CallerScopedListing: a cached listing whose rows belong to users (the descriptors and locks
// they opened and placed). A reader that is neither the superuser nor the mount's owner sees
// only the rows of its own uid. The cached text is made for one view at a time and made anew
// when a reader of another view comes, so no reader is ever served text made for another.
// Thread-safe: viewMutex_ is taken before the cached listing's own mutex and held across the
// listing's read and getattr; generateContent runs under both.
#pragma once

#include <cstdint>
#include <optional>

#include "core/special_file.h"
#include "core/thread_annotations.h"

namespace lyr {

class CallerScopedListing : public CachedReadSpecialFile {
 public:
  FileAttributes getattr() override;
  uint64_t read(char* buffer, uint64_t offset, uint64_t size) override;

 protected:
  // Whether the request this thread serves may see a row of `uid`.
  static bool visibleToCaller(uint32_t uid);

 private:
  // Drops the cached text unless it was made for the current reader's view.
  void selectView() LYR_REQUIRES(viewMutex_);

  Mutex viewMutex_;
  // The uid the cached text was made for; empty inside: every row. Empty: none made yet.
  std::optional<std::optional<uint32_t>> view_ LYR_GUARDED_BY(viewMutex_);
};

}  // namespace lyr
