// Misuses of the lock annotations that clang's thread-safety analysis must reject. Not built:
// compiled with `clang++ -fsyntax-only -Xclang -verify -Wthread-safety -Wthread-safety-beta`,
// which passes only when exactly the warnings marked below appear (see tests/core/CMakeLists.txt).
#include "core/mutex_pool.h"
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

// Declared lock orders (checked with -Wthread-safety-beta): first_ before second_, keys before
// table_.
class Ordered {
 public:
  void outOfOrder() {
    MutexLock second(second_);
    MutexLock first(first_);  // expected-warning {{mutex 'first_' must be acquired before 'second_'}}
  }

  void outOfOrderUnderRequires() LYR_REQUIRES(second_) {
    MutexLock first(first_);  // expected-warning {{mutex 'first_' must be acquired before 'second_'}}
  }

  void keyAfterTable() {
    MutexLock table(table_);
    KeyLock key(pool_, 1);  // expected-warning {{key 'keys' must be acquired before 'table_'}}
  }

  void twoKeysOneAfterTheOther() {
    KeyLock first(pool_, 1);
    KeyLock second(pool_, 2);  // expected-warning {{acquiring key 'keys' that is already held}}
  }

  // What the analysis accepts.
  void sound() {
    {
      MutexLock first(first_);
      MutexLock second(second_);
    }
    KeyPairLock keys(pool_, 1, 2);
    MutexLock table(table_);
  }

 private:
  MutexPool pool_;
  Mutex first_ LYR_ACQUIRED_BEFORE(second_);
  Mutex second_;
  Mutex table_ LYR_ACQUIRED_AFTER(MutexPool::keys);
};

}  // namespace lyr
