/*
 * Converts between time intervals in microseconds and short texts. Parsing matches whatever
 * follows the leading integer against a unit table; printing chooses a unit by size range, divides
 * and appends the unit word. The nanosecond printer reduces its value to microseconds and shares
 * the same path.
 */
#include "core/duration.h"

#include <cstdint>
#include <cstdio>

#include "core/exception.h"
#include "core/leading_int.h"

namespace lyr {
namespace {

struct TimeUnit {
  const char* name;
  int64_t factor;
};

// Factors are in microseconds. Names are compared whole, so the order of the entries does not
// matter.
constexpr TimeUnit kTimeUnits[] = {
    {"h", 3'600'000'000}, {"min", 60'000'000}, {"s", 1'000'000}, {"ms", 1'000}, {"us", 1},
};

enum class PrintUnit { kMicroseconds, kMilliseconds, kSeconds, kMinutes };

const char* unitWord(PrintUnit unit, bool shortUnits) {
  switch (unit) {
    case PrintUnit::kMicroseconds:
      return shortUnits ? "us" : "microsecond";
    case PrintUnit::kMilliseconds:
      return shortUnits ? "ms" : "millisecond";
    case PrintUnit::kSeconds:
      return shortUnits ? "s" : "second";
    case PrintUnit::kMinutes:
      return shortUnits ? "min" : "minute";
  }
  return "";
}

}  // namespace

std::chrono::microseconds parseTimeInterval(const std::string& text) {
  auto number = readLeadingInt(text);
  if (!number) {
    throw Exception("time interval not specified as integer and unit of {us/ms/s/min/h}");
  }
  if (number->value < 0) {
    throw Exception("time interval expression does not have a positive number");
  }
  std::string unit = text.substr(number->end);
  for (const TimeUnit& candidate : kTimeUnits) {
    if (unit == candidate.name) {
      // "2h" gives 7200000000 microseconds, which no longer fits in 32 bits, so the product is
      // formed in 64.
      return std::chrono::microseconds(int64_t{number->value} * candidate.factor);
    }
  }
  if (unit.empty()) {
    // A bare "0" is accepted because zero means the same in every unit; other numbers need one.
    if (number->value == 0) {
      return std::chrono::microseconds(0);
    }
    throw Exception("no unit provided for time interval expression");
  }
  throw Exception("invalid unit '" + unit + "' provided for time interval expression");
}

std::string formatDuration(std::chrono::microseconds duration, bool shortUnits) {
  const int64_t d = duration.count();
  int64_t n;
  PrintUnit unit;
  // Negative durations also land here, so they print in microseconds or, when a multiple of 1000,
  // in milliseconds.
  if (d <= 9'999) {
    n = d;
    unit = PrintUnit::kMicroseconds;
    if (d != 0 && d % 1'000 == 0) {
      n = d / 1'000;
      unit = PrintUnit::kMilliseconds;
    }
  } else if (d <= 9'999'999) {
    n = d / 1'000;
    unit = PrintUnit::kMilliseconds;
    // The test uses n after the cut: 2000500 microseconds give n = 2000 and print as 2 seconds,
    // while 2500000 stay 2500 milliseconds.
    if (n % 1'000 == 0) {
      n = d / 1'000'000;
      unit = PrintUnit::kSeconds;
    }
  } else if (d <= 599'999'999) {
    n = d / 1'000'000;
    unit = PrintUnit::kSeconds;
    if (n % 60 == 0) {
      n = d / 60'000'000;
      unit = PrintUnit::kMinutes;
    }
  } else {
    n = d / 60'000'000;
    unit = PrintUnit::kMinutes;
  }
  char number[32];
  std::snprintf(number, sizeof(number), "%ld", static_cast<long>(n));
  std::string result = std::string(number) + " " + unitWord(unit, shortUnits);
  // 0, 1 and negative counts keep the singular word, as in "0 microsecond".
  if (!shortUnits && n > 1) {
    result += "s";
  }
  return result;
}

std::string formatDuration(std::chrono::nanoseconds duration, bool shortUnits) {
  // The division cuts toward zero, so 999 ns prints as 0 microseconds.
  return formatDuration(std::chrono::microseconds(duration.count() / 1'000), shortUnits);
}

}  // namespace lyr
