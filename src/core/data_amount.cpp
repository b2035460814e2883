/*
 * Converts between byte counts and short texts with binary units. Parsing splits off the leading
 * integer and looks the rest up in a unit table; printing picks the unit by size range and
 * divides.
 */
#include "core/data_amount.h"

#include "core/exception.h"
#include "core/leading_int.h"

namespace lyr {
namespace {

struct DataUnit {
  const char* name;
  uint64_t factor;
};

constexpr DataUnit kDataUnits[] = {
    {"B", 1},
    {"KiB", 1ULL << 10},
    {"MiB", 1ULL << 20},
    {"GiB", 1ULL << 30},
};

}  // namespace

DataAmount parseDataAmount(const std::string& text) {
  auto number = readLeadingInt(text);
  if (!number) {
    // The stray ')' is part of the established message.
    throw Exception(
        "data amount should be a non-negative integer followed by one of {B/KiB/MiB/GiB})");
  }
  if (number->value < 0) {
    throw Exception("data amount should be non-negative");
  }
  size_t position = number->end;
  // One blank may separate number and unit, but a lone trailing blank is not skipped.
  if (text.size() - position >= 2 && text[position] == ' ') {
    ++position;
  }
  // The rest must equal a unit name exactly, including case. "64 KiB" leaves "KiB" and gives
  // 65536, while "5 " leaves the blank and is reported as an invalid unit.
  std::string unit = text.substr(position);
  for (const DataUnit& candidate : kDataUnits) {
    if (unit == candidate.name) {
      return DataAmount(static_cast<uint64_t>(number->value) * candidate.factor);
    }
  }
  if (unit.empty()) {
    throw Exception("no unit provided for data amount expression");
  }
  throw Exception("invalid unit '" + unit + "' provided for data amount expression");
}

std::string formatDataAmount(uint64_t bytes) {
  uint64_t n;
  const char* unit;
  if (bytes <= 10'239) {
    n = bytes;
    unit = "B";
    // 2048 prints as "2 KiB" but 1500 as "1500 B". 0 passes this test too and prints as "0 KiB".
    if (bytes % 1'024 == 0) {
      n = bytes / 1'024;
      unit = "KiB";
    }
  } else if (bytes <= 10'485'759) {
    n = bytes / 1'024;
    unit = "KiB";
    // The test looks at n after the cut, so 2097652 bytes, 500 more than 2 MiB, give n = 2048 and
    // print as "2 MiB".
    if (n % 1'024 == 0) {
      n = bytes / 1'048'576;
      unit = "MiB";
    }
  } else if (bytes <= 10'737'418'239ULL) {
    n = bytes / 1'048'576;
    unit = "MiB";
    if (n % 1'024 == 0) {
      n = bytes / 1'073'741'824;
      unit = "GiB";
    }
  } else {
    n = bytes / 1'073'741'824;
    unit = "GiB";
  }
  return std::to_string(n) + " " + unit;
}

}  // namespace lyr
