// The steps of a shutdown, run in order: a step that throws is logged at ERROR as
// "Shutdown failed: <text>" and the next step runs anyway, so one failing service never keeps
// the others running. Any thread; never throws.
#pragma once

#include <functional>
#include <initializer_list>

namespace lyr {

void runShutdownSteps(std::initializer_list<std::function<void()>> steps) noexcept;

}  // namespace lyr
