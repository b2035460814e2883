/*
 * Each query and change walks the list from front to back. Under POSIX semantics insert first
 * makes room through coalesce, which keeps one owner's ranges from overlapping each other, so
 * removeRange can trim each entry on its own. Under Windows semantics locks are stacked as they
 * were asked for and leave only by exact match, by descriptor or by clear. insert does not test
 * for conflicts, so the caller has to ask findConflict first.
 */
#include "data/range_lock_list.h"

#include "core/exception.h"
#include "core/logging.h"

namespace lyr {

const RangeLockEntry* RangeLockList::findConflict(const RangeLock& request) const {
  for (const RangeLockEntry& held : entries_) {
    if (!held.overlaps(request)) continue;
    if (semantics_ == LockSemantics::kPosix) {
      bool exclusive =
          held.mode == FileLockMode::kExclusive || request.mode == FileLockMode::kExclusive;
      // An owner's own overlap is no conflict here, because insert replaces the old range.
      if (exclusive && held.owner != request.owner) return &held;
    } else if (held.mode == FileLockMode::kShared) {
      if (request.mode == FileLockMode::kExclusive) return &held;
    } else if (request.mode != FileLockMode::kShared || held.descriptor != request.descriptor ||
               held.owner != request.owner) {
      // Even the same owner and descriptor cannot take an exclusive lock over its own exclusive
      // one.
      return &held;
    }
  }
  return nullptr;
}

void RangeLockList::insert(LockTime requestedTime, const RangeLock& lock) {
  RangeLockEntry entry;
  static_cast<RangeLock&>(entry) = lock;
  entry.requestedTime = requestedTime;
  if (semantics_ == LockSemantics::kPosix) {
    // This has to run before the new entry joins the list, or the walk would meet that entry, find
    // it covered by itself and erase it.
    coalesce(entry);
  }
  entry.acquiredTime = LockTime::now();
  entries_.push_back(entry);
}

// Walks the owner's older locks in list order against the new lock `l`, which may widen as it
// goes: the new mode wins where the two overlap, same-mode ranges that overlap or touch merge
// into `l`, and an older lock of the other mode around `l` is split in two.
void RangeLockList::coalesce(RangeLockEntry& l) {
  for (auto s = entries_.begin(); s != entries_.end();) {
    if (s->owner != l.owner) {
      ++s;
      continue;
    }
    bool sameMode = s->mode == l.mode;
    bool remove = false;
    // A covered lock goes whatever its mode: a new [0, 30) swallows [10, 20).
    if (l.start <= s->start && l.end >= s->end) {
      remove = true;
    } else if (l.start <= s->start) {  // ends inside s
      if (sameMode) {
        // Touching is enough to merge: a new [0, 10) and an older [10, 20) become [0, 20).
        if (l.start == s->start || s->start <= l.end) {
          l.end = s->end;
          remove = true;
        }
      } else if (s->start < l.end) {
        s->start = l.end;
      }
    } else if (l.end <= s->end) {  // starts after s and ends inside it
      if (sameMode) {
        l.start = s->start;
        l.end = s->end;
        remove = true;
      } else if (l.end < s->end) {
        // A new exclusive [40, 60) inside a shared [0, 100) leaves [0, 40) and [60, 100); the copy
        // keeps the older lock's descriptor, pid and times.
        RangeLockEntry upper = *s;
        upper.start = l.end;
        s->end = l.start;
        s = entries_.insert(std::next(s), upper);  // not visited again
      } else {
        s->end = l.start;
      }
    } else {  // starts after s and ends after it
      if (sameMode) {
        if (l.start <= s->end) {
          l.start = s->start;
          remove = true;
        }
      } else if (l.start < s->end) {
        s->end = l.start;
      }
    }
    s = remove ? entries_.erase(s) : std::next(s);
  }
}

bool RangeLockList::unlock(uint64_t descriptor, uint64_t owner, uint64_t start, uint64_t end) {
  if (semantics_ == LockSemantics::kPosix) {
    return removeRange(start, end, owner);
  }
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    // Equal shared locks may be stacked, and one call takes away just the first of them.
    if (it->descriptor == descriptor && it->owner == owner && it->start == start &&
        it->end == end) {
      entries_.erase(it);
      return true;
    }
  }
  throw LyrError(LyrStatus::kNoSuchLock);
}

bool RangeLockList::removeRange(uint64_t start, uint64_t end, uint64_t owner) {
  LYR_ASSERT(semantics_ == LockSemantics::kPosix);
  bool changed = false;
  for (auto s = entries_.begin(); s != entries_.end();) {
    if (s->owner != owner || !s->overlaps(start, end)) {
      ++s;
      continue;
    }
    changed = true;
    // Unlocking [10, 20) turns [15, 30) into [20, 30), [5, 15) into [5, 10), and [0, 30) into [0,
    // 10) and [20, 30).
    if (s->start >= start) {
      if (s->end <= end) {
        s = entries_.erase(s);
        continue;
      }
      s->start = end;
    } else if (s->end > end) {
      RangeLockEntry upper = *s;
      upper.start = end;
      s->end = start;
      s = entries_.insert(std::next(s), upper);  // not visited again
    } else {
      s->end = start;
    }
    ++s;
  }
  return changed;
}

bool RangeLockList::removeDescriptor(uint64_t descriptor) {
  // A merged POSIX range carries the descriptor of the latest request, so it ends with that one.
  return std::erase_if(entries_, [descriptor](const RangeLockEntry& entry) {
           return entry.descriptor == descriptor;
         }) > 0;
}

std::vector<LockedRange> RangeLockList::toLockedRanges() const {
  std::vector<LockedRange> ranges;
  ranges.reserve(entries_.size());
  for (const RangeLockEntry& entry : entries_) {
    ranges.emplace_back(entry.start, entry.end, entry.mode, semantics_, entry.mandatory);
  }
  return ranges;
}

}  // namespace lyr
