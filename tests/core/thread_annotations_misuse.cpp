// Misuses of the lock annotations that clang's thread-safety analysis must reject. Not built:
// compiled with `clang++ -fsyntax-only -Xclang -verify -Wthread-safety`, which passes only when
// exactly the warnings marked below appear (see tests/core/CMakeLists.txt).
#include "core/thread_annotations.h"

namespace lyr {

class Account {
 public:
  int readUnlocked() {
    return balance_;  // expected-warning {{reading variable 'balance_' requires holding mutex 'mutex_'}}
  }

  int readWhileUnlocked() {
    MutexLock lock(mutex_);
    ScopedUnlock unlocked(mutex_);
    return balance_;  // expected-warning {{reading variable 'balance_' requires holding mutex 'mutex_'}}
  }

  void writeAfterEarlyUnlock() {
    MutexLock lock(mutex_);
    lock.unlock();
    balance_ = 1;  // expected-warning {{writing variable 'balance_' requires holding mutex 'mutex_' exclusively}}
  }

  void callOutUnderLock() {
    MutexLock lock(mutex_);
    callOut();  // expected-warning {{cannot call function 'callOut' while mutex 'mutex_' is held}}
  }

  void helperWithoutLock() {
    adjust();  // expected-warning {{calling function 'adjust' requires holding mutex 'mutex_' exclusively}}
  }

  void predicateWithoutAnnotation() {
    MutexLock lock(mutex_);
    condition_.wait(lock, [&] {
      return balance_ > 0;  // expected-warning {{reading variable 'balance_' requires holding mutex 'mutex_'}}
    });
  }

  void lockedTwice() {
    MutexLock lock(mutex_);
    mutex_.lock();  // expected-warning {{acquiring mutex 'mutex_' that is already held}}
  }

  // What the analysis accepts: the same operations done right.
  int sound() {
    MutexLock lock(mutex_);
    condition_.wait(lock, [&]() LYR_REQUIRES(mutex_) { return balance_ >= 0; });
    adjust();
    {
      ScopedUnlock unlocked(mutex_);
      callOut();
    }
    return balance_;
  }

 private:
  void callOut() LYR_EXCLUDES(mutex_) {}
  void adjust() LYR_REQUIRES(mutex_) { ++balance_; }

  Mutex mutex_;
  CondVar condition_;
  int balance_ LYR_GUARDED_BY(mutex_) = 0;
};

}  // namespace lyr
