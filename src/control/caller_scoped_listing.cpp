/*
 * Ties one cached text to the view it was made for: getattr and read take viewMutex_, let
 * selectView drop another view's text, and only then ask the cached base.
 */
#include "control/caller_scoped_listing.h"

#include "control/control_access.h"
#include "protocol/request_context.h"

namespace lyr {

namespace {

std::optional<uint32_t> callerView() {
  if (callerIsRootOrMountOwner()) return std::nullopt;
  return RequestContext::current().uid;
}

}  // namespace

bool CallerScopedListing::visibleToCaller(uint32_t uid) {
  const std::optional<uint32_t> view = callerView();
  return !view || *view == uid;
}

void CallerScopedListing::selectView() {
  const std::optional<uint32_t> view = callerView();
  // The outer optional is empty until the first reader comes, so that call drops whatever is
  // there.
  if (view_ && *view_ == view) return;
  dropContent();
  view_ = view;
}

FileAttributes CallerScopedListing::getattr() {
  MutexLock lock(viewMutex_);
  selectView();
  return CachedReadSpecialFile::getattr();
}

uint64_t CallerScopedListing::read(char* buffer, uint64_t offset, uint64_t size) {
  MutexLock lock(viewMutex_);
  selectView();
  return CachedReadSpecialFile::read(buffer, offset, size);
}

}  // namespace lyr
