// ElementEraserGuard<List>: the handle a registering function returns for an element it put
// into its owner's list. The receiver must decide once: arm() makes destruction erase the element
// (under the owner's mutex, when one was given) and then run the optional callback outside that
// mutex; release() leaves the element registered for good. Destroying an undecided guard, or
// deciding twice, is a fatal assertion. Movable (the source is left released); one thread at a
// time.
#pragma once

#include <cstddef>
#include <functional>
#include <utility>

#include "core/logging.h"
#include "core/thread_annotations.h"

namespace lyr {

template <typename List>
class ElementEraserGuard {
 public:
  enum class Status { kUnknown = 0, kReleased = 1, kArmed = 2 };

  // `mutex`: the owner's lock (a Mutex, or any type with lock() and unlock()), or null to erase
  // without locking.
  template <typename Lockable>
  ElementEraserGuard(List& collection, typename List::iterator iterator, Lockable* mutex,
                     std::function<void()> onErase = {})
      : collection_(collection),
        iterator_(iterator),
        mutex_(mutex),
        // The analysis cannot pair a lock taken through a pointer with its release.
        lock_([](void* m) LYR_NO_THREAD_SAFETY_ANALYSIS { static_cast<Lockable*>(m)->lock(); }),
        unlock_(
            [](void* m) LYR_NO_THREAD_SAFETY_ANALYSIS { static_cast<Lockable*>(m)->unlock(); }),
        onErase_(std::move(onErase)),
        status_(Status::kUnknown) {
    LYR_ASSERT(iterator_ != collection_.end());
  }
  ElementEraserGuard(List& collection, typename List::iterator iterator, std::nullptr_t,
                     std::function<void()> onErase = {})
      : ElementEraserGuard(collection, iterator, static_cast<Mutex*>(nullptr),
                           std::move(onErase)) {}

  ElementEraserGuard(ElementEraserGuard&& other) noexcept
      : collection_(other.collection_),
        iterator_(other.iterator_),
        mutex_(other.mutex_),
        lock_(other.lock_),
        unlock_(other.unlock_),
        onErase_(std::move(other.onErase_)),
        status_(std::exchange(other.status_, Status::kReleased)) {}

  ElementEraserGuard(const ElementEraserGuard&) = delete;
  ElementEraserGuard& operator=(const ElementEraserGuard&) = delete;
  ElementEraserGuard& operator=(ElementEraserGuard&&) = delete;

  ~ElementEraserGuard() {
    LYR_ASSERT(status_ != Status::kUnknown);
    if (status_ == Status::kArmed) {
      if (mutex_ != nullptr) {
        lock_(mutex_);
        collection_.erase(iterator_);
        unlock_(mutex_);
      } else {
        collection_.erase(iterator_);
      }
      if (onErase_) {
        onErase_();
      }
    }
  }

  // Destruction will erase the element. Returns the guard, to be moved into the owner's list.
  ElementEraserGuard& arm() {
    LYR_ASSERT(status_ == Status::kUnknown);
    status_ = Status::kArmed;
    return *this;
  }

  // The element stays registered after the guard is gone.
  void release() {
    LYR_ASSERT(status_ == Status::kUnknown);
    status_ = Status::kReleased;
  }

  Status status() const { return status_; }

 private:
  List& collection_;  // the owner's list, which outlives the guard
  typename List::iterator iterator_;
  void* mutex_;  // the owner's mutex, not owned; null: erase without locking
  void (*lock_)(void*);
  void (*unlock_)(void*);
  std::function<void()> onErase_;
  Status status_;
};

}  // namespace lyr
