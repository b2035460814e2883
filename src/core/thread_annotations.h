// Lock annotations that clang's thread-safety analysis (-Wthread-safety) checks at compile time,
// and the annotated lock types they need: `Mutex`, its scoped holders `MutexLock` and
// `MutexPairLock` (two at once), `ScopedUnlock` (releases a held mutex for one scope: blocking
// calls, callbacks) and `CondVar`.
// Declare what a mutex guards where the field is declared:
//   mutable Mutex mutex_;
//   std::map<int, Entry> entries_ LYR_GUARDED_BY(mutex_);
//   void dropLocked(int key) LYR_REQUIRES(mutex_);
// Under other compilers the macros expand to nothing. Every type here is thread-safe in the
// sense of the standard mutex it wraps; none throws except where std::mutex would. Taking a
// Mutex polls it briefly before sleeping (spinThenLock).
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "core/spin_then_lock.h"

#if defined(__clang__)
#define LYR_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define LYR_THREAD_ANNOTATION(x)
#endif

// On a type: it is a lock ("mutex") the analysis tracks.
#define LYR_CAPABILITY(name) LYR_THREAD_ANNOTATION(capability(name))
// On a type: an object that holds a lock for its lifetime (RAII).
#define LYR_SCOPED_CAPABILITY LYR_THREAD_ANNOTATION(scoped_lockable)
// On a field: read or written only while the named mutex is held.
#define LYR_GUARDED_BY(mutex) LYR_THREAD_ANNOTATION(guarded_by(mutex))
// On a pointer field: what it points to is guarded by the named mutex.
#define LYR_PT_GUARDED_BY(mutex) LYR_THREAD_ANNOTATION(pt_guarded_by(mutex))
// On a mutex: the lock order, checked (-Wthread-safety-beta) wherever one function body takes
// both, or takes one while its LYR_REQUIRES names the other.
#define LYR_ACQUIRED_BEFORE(...) LYR_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define LYR_ACQUIRED_AFTER(...) LYR_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
// On a function: the caller holds the named mutexes (exclusively / at least shared).
#define LYR_REQUIRES(...) LYR_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define LYR_REQUIRES_SHARED(...) LYR_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
// On a function: it takes / releases the named mutexes (or `this` when none is named).
#define LYR_ACQUIRE(...) LYR_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define LYR_RELEASE(...) LYR_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
// On a function: takes the mutex when it returns the given value.
#define LYR_TRY_ACQUIRE(...) LYR_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
// On a function: the caller must not hold the named mutexes (it takes them itself).
#define LYR_EXCLUDES(...) LYR_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
// On a function: after it returns, the analysis assumes the mutex is held.
#define LYR_ASSERT_CAPABILITY(mutex) LYR_THREAD_ANNOTATION(assert_capability(mutex))
// On a function: it returns a reference to the named mutex.
#define LYR_RETURN_CAPABILITY(mutex) LYR_THREAD_ANNOTATION(lock_returned(mutex))
// On a function: not checked. Use for the few places the analysis cannot follow, and say why.
#define LYR_NO_THREAD_SAFETY_ANALYSIS LYR_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace lyr {

// A non-recursive mutex the analysis tracks. Also BasicLockable (`lock`/`unlock`/`try_lock`),
// so std::unique_lock, std::scoped_lock and std::condition_variable_any accept it; prefer
// MutexLock and CondVar, which the analysis follows.
class LYR_CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() LYR_ACQUIRE() { spinThenLock(mutex_); }
  void unlock() LYR_RELEASE() { mutex_.unlock(); }
  bool tryLock() LYR_TRY_ACQUIRE(true) { return mutex_.try_lock(); }
  // The standard library's spelling of tryLock, for std::unique_lock and std::lock.
  bool try_lock() LYR_TRY_ACQUIRE(true) { return mutex_.try_lock(); }

  // Tells the analysis that the caller holds this mutex where it cannot see so (a callback run
  // by a routine that holds it). Checks nothing at run time.
  void assertHeld() const LYR_ASSERT_CAPABILITY(this) {}

 private:
  friend class MutexLock;
  friend class MutexPairLock;
  std::mutex mutex_;
};

// Holds a Mutex from construction to destruction, like std::lock_guard; CondVar waits on it.
// unlock()/lock() let a scope release the mutex early or take it again; the destructor releases
// it only if it is held. Prefer ScopedUnlock for "release around this call".
class LYR_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mutex) LYR_ACQUIRE(mutex)
      : lock_((spinThenLock(mutex.mutex_), mutex.mutex_), std::adopt_lock) {}
  // Takes over a mutex the caller already holds (after a successful tryLock, say).
  MutexLock(Mutex& mutex, std::adopt_lock_t) LYR_REQUIRES(mutex)
      : lock_(mutex.mutex_, std::adopt_lock) {}
  ~MutexLock() LYR_RELEASE() = default;
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void unlock() LYR_RELEASE() { lock_.unlock(); }
  void lock() LYR_ACQUIRE() {
    spinThenLock(*lock_.mutex());
    lock_ = std::unique_lock<std::mutex>(*lock_.release(), std::adopt_lock);
  }
  // For a wait on a std::condition_variable that another component notifies (CondVar
  // otherwise): the wait releases the mutex while blocked and holds it again when it returns.
  std::unique_lock<std::mutex>& forWait() { return lock_; }

 private:
  friend class CondVar;
  std::unique_lock<std::mutex> lock_;
};

// Holds two Mutexes from construction to destruction, taken together (std::lock) so that two
// threads taking the same pair in opposite orders cannot deadlock.
class LYR_SCOPED_CAPABILITY MutexPairLock {
 public:
  MutexPairLock(Mutex& first, Mutex& second) LYR_ACQUIRE(first, second)
      : first_(first.mutex_), second_(second.mutex_) {
    std::lock(first_, second_);
  }
  ~MutexPairLock() LYR_RELEASE() {
    second_.unlock();
    first_.unlock();
  }
  MutexPairLock(const MutexPairLock&) = delete;
  MutexPairLock& operator=(const MutexPairLock&) = delete;

 private:
  std::mutex& first_;
  std::mutex& second_;
};

// Releases a held Mutex for its own lifetime and takes it back when destroyed, also when the
// scope ends by an exception: the form for calling out (network, callbacks) from a locked
// region. Whatever the caller read under the mutex may have changed when it is held again.
class LYR_SCOPED_CAPABILITY ScopedUnlock {
 public:
  explicit ScopedUnlock(Mutex& mutex) LYR_RELEASE(mutex) : mutex_(mutex) { mutex_.unlock(); }
  // For a scoped type, RELEASE on the destructor tells the analysis "undo what the constructor
  // did": here, hold the mutex again.
  ~ScopedUnlock() LYR_RELEASE() { mutex_.lock(); }
  ScopedUnlock(const ScopedUnlock&) = delete;
  ScopedUnlock& operator=(const ScopedUnlock&) = delete;

 private:
  Mutex& mutex_;
};

// A condition variable for a Mutex held through a MutexLock. Waits release the mutex while
// blocked and hold it again when they return. A predicate reads guarded fields, so annotate it:
//   condition_.wait(lock, [&]() LYR_REQUIRES(mutex_) { return done_; });
class CondVar {
 public:
  void notifyOne() noexcept { condition_.notify_one(); }
  void notifyAll() noexcept { condition_.notify_all(); }

  void wait(MutexLock& lock) { condition_.wait(lock.lock_); }

  template <typename Predicate>
  void wait(MutexLock& lock, Predicate ready) LYR_NO_THREAD_SAFETY_ANALYSIS {
    condition_.wait(lock.lock_, ready);
  }

  // Returns false once `until` has passed (the wait may also end early, spuriously).
  template <typename Clock, typename Duration>
  bool waitUntil(MutexLock& lock, std::chrono::time_point<Clock, Duration> until) {
    return condition_.wait_until(lock.lock_, until) == std::cv_status::no_timeout;
  }

  // Returns the predicate's last value: false when `until` passed first.
  template <typename Clock, typename Duration, typename Predicate>
  bool waitUntil(MutexLock& lock, std::chrono::time_point<Clock, Duration> until,
                 Predicate ready) LYR_NO_THREAD_SAFETY_ANALYSIS {
    return condition_.wait_until(lock.lock_, until, ready);
  }

  template <typename Rep, typename Period, typename Predicate>
  bool waitFor(MutexLock& lock, std::chrono::duration<Rep, Period> timeout,
               Predicate ready) LYR_NO_THREAD_SAFETY_ANALYSIS {
    return condition_.wait_for(lock.lock_, timeout, ready);
  }

 private:
  std::condition_variable condition_;
};

}  // namespace lyr
