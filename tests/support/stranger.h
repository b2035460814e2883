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

// The kernel's own hard-link rule (sysctl fs.protected_hardlinks=1) refuses, before any file
// system is asked, a link to another user's file that the caller may not both read and write.
// The setting is machine-wide, so a test that wants the file system's own answer leaves it alone
// and passes the rule instead with CAP_FOWNER, which no file system sees (FUSE hands on only the
// caller's uid and gids) and which changes no other check of link(2).
enum class KernelLinkRule { kApplies, kPassed };

// Runs `operation` as the stranger in a child process and returns what it returns (an errno, 0
// for success; 0 to 254). Records a test failure and returns -1 when the child could not become
// the stranger, ended by a signal or did not end within a minute.
int asStranger(const std::function<int()>& operation,
               KernelLinkRule linkRule = KernelLinkRule::kApplies);

// For a forked child of root that takes another identity by hand: call the first before its
// uid changes and the second after, to pass the kernel's hard-link rule as above (CAP_FOWNER is
// then its only capability). False on failure.
bool keepCapabilitiesAcrossUidChange() noexcept;
bool passKernelLinkRule() noexcept;

}  // namespace lyr::test
