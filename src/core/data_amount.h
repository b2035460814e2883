// Data amounts: a count of bytes as a unit-typed quantity, their configuration texts
// ("<integer><unit>" with unit B, KiB, MiB or GiB, one blank allowed before the unit) and their
// short printing. Reentrant.
// parseDataAmount throws Exception (status 22) on bad input; the printer never fails.
#pragma once

#include <chrono>
#include <cstdint>
#include <ratio>
#include <string>

namespace lyr {

// One tick is a byte (eight bits).
using DataAmount = std::chrono::duration<uint64_t, std::ratio<8, 1>>;

DataAmount parseDataAmount(const std::string& text);

// "10 KiB", "1464 KiB": the largest unit that keeps the value exact or at least ten, fractions
// cut off.
std::string formatDataAmount(uint64_t bytes);

}  // namespace lyr
