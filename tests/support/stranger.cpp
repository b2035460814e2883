/*
 * Forks a child that gives up root's identity, runs a callback there and carries its small integer
 * result back in the exit status. The parent polls for the end and turns a time-out, a signal or a
 * failed identity change into a test failure and -1. Both sides keep exit status 255 for the
 * failed change.
 */
#include "tests/support/stranger.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace lyr::test {

namespace {

constexpr int kCouldNotBecomeStranger = 255;
constexpr auto kChildTimeout = std::chrono::minutes(1);

}  // namespace

bool becomeStranger() noexcept {
  // Groups and gids go first, because changing them needs the rights that setresuid gives up.
  // Setting the saved ids too leaves no way back.
  return ::getuid() != kStrangerUid && ::setgroups(0, nullptr) == 0 &&
         ::setresgid(kStrangerGid, kStrangerGid, kStrangerGid) == 0 &&
         ::setresuid(kStrangerUid, kStrangerUid, kStrangerUid) == 0;
}

bool keepCapabilitiesAcrossUidChange() noexcept {
  return ::prctl(PR_SET_KEEPCAPS, 1, 0, 0, 0) == 0;
}

bool passKernelLinkRule() noexcept {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  // capset replaces whole sets, so the zeroed rest drops every other capability kept across the
  // uid change.
  __user_cap_data_struct sets[_LINUX_CAPABILITY_U32S_3] = {};
  sets[CAP_TO_INDEX(CAP_FOWNER)].permitted = CAP_TO_MASK(CAP_FOWNER);
  sets[CAP_TO_INDEX(CAP_FOWNER)].effective = CAP_TO_MASK(CAP_FOWNER);
  return ::syscall(SYS_capset, &header, sets) == 0;
}

int asStranger(const std::function<int()>& operation, KernelLinkRule linkRule) {
  const bool passLinkRule = linkRule == KernelLinkRule::kPassed;
  const pid_t child = ::fork();
  if (child < 0) {
    ADD_FAILURE() << "fork failed";
    return -1;
  }
  if (child == 0) {
    // Has to precede the uid change, which otherwise clears the permitted set that
    // passKernelLinkRule() draws on.
    if (passLinkRule && !keepCapabilitiesAcrossUidChange()) ::_exit(kCouldNotBecomeStranger);
    if (!becomeStranger()) ::_exit(kCouldNotBecomeStranger);
    if (passLinkRule && !passKernelLinkRule()) ::_exit(kCouldNotBecomeStranger);
    // Results outside 0 to 254 are clamped, so -1 and 300 both arrive as 254.
    const int result = operation();
    ::_exit(result < 0 || result >= kCouldNotBecomeStranger ? 254 : result);
  }
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + kChildTimeout;
  while (::waitpid(child, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(child, SIGKILL);
      ::waitpid(child, &status, 0);
      ADD_FAILURE() << "the stranger's child did not end within a minute";
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (!WIFEXITED(status)) {
    ADD_FAILURE() << "the stranger's child ended by a signal";
    return -1;
  }
  if (WEXITSTATUS(status) == kCouldNotBecomeStranger) {
    ADD_FAILURE() << "cannot run as uid " << kStrangerUid << " (the test needs root)";
    return -1;
  }
  return WEXITSTATUS(status);
}

}  // namespace lyr::test
