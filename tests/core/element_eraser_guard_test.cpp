/*
 * Tests the guard that removes one element from a collection when it goes out of scope. A guard
 * starts undecided and must be told exactly once either to erase, with arm(), or to leave the
 * element, with release(). An armed guard erases under the owner's mutex, if it has one, and then
 * runs its callback with the mutex free.
 */
#include "core/element_eraser_guard.h"

#include <gtest/gtest.h>

#include <functional>
#include <list>
#include <memory>
#include <vector>

namespace lyr {
namespace {

using Routines = std::list<std::function<void()>>;
using Guard = ElementEraserGuard<Routines>;

// An owner that registers elements under its mutex and hands out guards.
struct Owner {
  // The lock covers both the insertion and the lookup of the new last element, so another thread
  // cannot slip one in between. A list iterator stays valid while other elements come and go, so
  // the guard can keep it. The caller must still arm or release the result.
  Guard registerRoutine(std::function<void()> routine, std::function<void()> onErase = {}) {
    MutexLock lock(mutex);
    routines.push_back(std::move(routine));
    return Guard(routines, std::prev(routines.end()), &mutex, std::move(onErase));
  }
  Mutex mutex;
  Routines routines;
};

TEST(ElementEraserGuardTest, ArmedGuardErasesThenRunsItsCallbackOnce) {
  Owner owner;
  // The stored lambda holds a second reference, so the use count drops from 2 to 1 exactly when
  // the element is destroyed.
  auto witness = std::make_shared<int>(0);
  int callbacks = 0;
  {
    Guard guard = owner.registerRoutine(
        [witness] {},
        [&] {
          EXPECT_TRUE(owner.routines.empty());  // erased before the callback
          EXPECT_TRUE(owner.mutex.tryLock());  // and the owner's mutex is free again
          owner.mutex.unlock();
          ++callbacks;
        });
    guard.arm();
    EXPECT_EQ(witness.use_count(), 2);
  }
  EXPECT_TRUE(owner.routines.empty());
  EXPECT_EQ(witness.use_count(), 1);  // the element was destroyed
  EXPECT_EQ(callbacks, 1);
}

TEST(ElementEraserGuardTest, ReleasedGuardLeavesTheElementAndSkipsTheCallback) {
  Owner owner;
  int callbacks = 0;
  // The guard is a temporary that dies at the end of this statement, so it has to be decided
  // within it.
  owner.registerRoutine([] {}, [&] { ++callbacks; }).release();
  EXPECT_EQ(owner.routines.size(), 1u);
  EXPECT_EQ(callbacks, 0);
}

TEST(ElementEraserGuardTest, MovedGuardErasesExactlyOnce) {
  Owner owner;
  owner.registerRoutine([] {}).release();
  int callbacks = 0;
  {
    std::vector<Guard> registrations;
    Guard guard = owner.registerRoutine([] {}, [&] { ++callbacks; });
    // arm() returns the guard by reference, which allows arming and moving in one expression. The
    // source becomes released, so its own destruction neither erases nor calls back.
    registrations.push_back(std::move(guard.arm()));
    EXPECT_EQ(guard.status(), Guard::Status::kReleased);
    EXPECT_EQ(owner.routines.size(), 2u);
  }
  EXPECT_EQ(owner.routines.size(), 1u);
  EXPECT_EQ(callbacks, 1);
}

TEST(ElementEraserGuardTest, NullMutexErasesWithoutLocking) {
  std::list<int> values{1, 2, 3};
  {
    ElementEraserGuard<std::list<int>> guard(values, std::next(values.begin()), nullptr);
    guard.arm();
  }
  EXPECT_EQ(values, (std::list<int>{1, 3}));
}

// Three misuses abort: destroying an undecided guard, deciding twice, and guarding end(), where
// there is no element to erase.
TEST(ElementEraserGuardDeathTest, UndecidedOrTwiceDecidedGuardsAbort) {
  EXPECT_DEATH(
      {
        std::list<int> values{1};
        ElementEraserGuard<std::list<int>> guard(values, values.begin(), nullptr);
      },
      "element_eraser_guard\\.h:[0-9]+ assertion failed: status_ != Status::kUnknown");
  EXPECT_DEATH(
      {
        std::list<int> values{1};
        ElementEraserGuard<std::list<int>> guard(values, values.begin(), nullptr);
        guard.release();
        guard.arm();
      },
      "element_eraser_guard\\.h:[0-9]+ assertion failed: status_ == Status::kUnknown");
  EXPECT_DEATH(
      {
        std::list<int> values;
        ElementEraserGuard<std::list<int>> guard(values, values.end(), nullptr);
        guard.release();
      },
      "element_eraser_guard\\.h:[0-9]+ assertion failed: iterator_ != collection_\\.end\\(\\)");
}

}  // namespace
}  // namespace lyr
