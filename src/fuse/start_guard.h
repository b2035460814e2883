// runGuarded: the guarded block of the process entry. Runs the start-up and returns its exit
// status; whatever it throws (a client exception, a server's status, an allocation failure,
// anything at all) is logged at CRITICAL as "Uncaught exception: " and its text, the execution
// log is stopped, and the status is 1. Main thread. Never throws.
#pragma once

#include <functional>

namespace lyr {

int runGuarded(const std::function<int()>& startUp) noexcept;

}  // namespace lyr
