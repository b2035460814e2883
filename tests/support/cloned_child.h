// runInClone(): runs a function in a child made by clone(2), for tests of what a process, a
// thread-like child sharing its descriptor table (CLONE_FILES) or a forked-like child sees.
// Waits for the child; returns its exit code (the function's result), or none when the clone
// failed or the child did not exit normally. Call from one thread; the function runs on a stack
// of its own that lives until the child has been reaped.
#pragma once

#include <sched.h>
#include <signal.h>
#include <sys/wait.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>

namespace lyr::test {

inline std::optional<int> runInClone(int flags, const std::function<int()>& body) {
  constexpr size_t kStackSize = 256 * 1024;
  const auto stack = std::make_unique<char[]>(kStackSize);
  auto run = [](void* argument) { return (*static_cast<const std::function<int()>*>(argument))(); };
  const pid_t child = ::clone(run, stack.get() + kStackSize, flags | SIGCHLD,
                              const_cast<std::function<int()>*>(&body));
  if (child < 0) return std::nullopt;
  int status = 0;
  if (::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return std::nullopt;
  return WEXITSTATUS(status);
}

}  // namespace lyr::test
