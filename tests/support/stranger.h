// Running part of a test as a stranger: a user that is neither the superuser nor the user the
// test runs as (uid and gid 65534, no supplementary groups), as another local user of a shared
// mount would be. The work runs in a forked child, so it may use system calls only (the parent
// has threads). A test that cannot become the stranger fails; it never skips.
#pragma once

#include <sys/types.h>

#include <functional>

namespace lyr::test {

inline constexpr uid_t kStrangerUid = 65534;
inline constexpr gid_t kStrangerGid = 65534;

// In a forked child: drops every group and becomes the stranger for good. False on failure.
bool becomeStranger() noexcept;

// Runs `operation` as the stranger in a child process and returns what it returns (an errno, 0
// for success; 0 to 254). Records a test failure and returns -1 when the child could not become
// the stranger, ended by a signal or did not end within a minute.
int asStranger(const std::function<int()>& operation);

}  // namespace lyr::test
