// Time intervals in configuration texts ("<integer><unit>", unit us, ms, s, min or h) and their
// short human-readable printing. Reentrant.
// parseTimeInterval throws Exception (status 22) on a text that is not a non-negative int and
// a unit; the printers never fail.
#pragma once

#include <chrono>
#include <string>

namespace lyr {

std::chrono::microseconds parseTimeInterval(const std::string& text);

// "12 milliseconds", "5 s": the largest unit that keeps the value exact or at least ten,
// fractions cut off. Long unit words take an "s" above one.
std::string formatDuration(std::chrono::microseconds duration, bool shortUnits);
std::string formatDuration(std::chrono::nanoseconds duration, bool shortUnits);

}  // namespace lyr
