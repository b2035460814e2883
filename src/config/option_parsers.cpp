/*
 * Turns option texts into typed values and builds the setters that store them. The number parsers
 * share one conversion step and add their own checks on the spelling, since the C functions accept
 * forms that are not wanted here. A recipient wraps a parser in a closure over the target field,
 * which runs when the handler applies a default or a command-line value. The closure holds a
 * reference, so the field must outlive the description and its copies. A parser that throws leaves
 * the field as it was.
 */
#include "config/option_parsers.h"

#include <cerrno>
#include <cfloat>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <vector>

#include "config/options_handler.h"
#include "core/exception.h"
#include "core/tokenize.h"

namespace lyr {

namespace {

// Runs a strtoX-style conversion with errno cleared, restoring the caller's errno when the
// conversion does not fail, and applies the checks every number parser shares.
template <typename Result, typename Convert>
Result convertNumber(const std::string& text, Convert convert) {
  // Overflow is reported through errno, which a successful conversion does not reset, so a value
  // left by an earlier call would look like a failure of this one.
  const int savedErrno = errno;
  errno = 0;
  const char* begin = text.c_str();
  char* end = nullptr;
  const Result value = convert(begin, &end);
  const int conversionErrno = errno;
  if (conversionErrno == 0) {
    errno = savedErrno;
  }
  // Text without digits converts to 0, so only the unmoved end pointer tells it from a real "0".
  if (end == begin) {
    throw ParseException("not a number");
  }
  if (conversionErrno == ERANGE) {
    throw ParseException("out of range");
  }
  // "12x" stops at the x and would otherwise be read as 12.
  if (*end != '\0') {
    throw ParseException("text after the number");
  }
  return value;
}

// Returns one piece for parsing; the others are only counted. "0.5:3:10" with count 3 and index 1
// gives "3". The caller must keep index below count, as the access is not checked. Since empty
// pieces are dropped, "1::2" counts as two values.
template <typename Out>
std::string colonPiece(const std::string& text, size_t count, size_t index) {
  const std::vector<std::string> pieces = tokenize(text, ":", TokenizeMode::kSkipEmpty);
  if (pieces.size() != count) {
    char buffer[32];
    std::snprintf(buffer, sizeof(buffer), "%lu", static_cast<unsigned long>(count));
    throw ConfigurationException(std::string("expected exactly ") + buffer +
                                 " values separated by colons");
  }
  return pieces[index];
}

}  // namespace

bool parseBool(const std::string& text) {
  if (text == "1" || text == "true" || text == "yes") {
    return true;
  }
  if (text == "0" || text == "false" || text == "no") {
    return false;
  }
  throw OptionsHandlerException("wrong boolean value, expected 0/1, true/false, or yes/no");
}

char parseChar(const std::string& text) {
  if (text.size() != 1) {
    throw OptionsHandlerException("must be a single character");
  }
  return text[0];
}

unsigned long parseUnsignedLong(const std::string& text) {
  const unsigned long value = convertNumber<unsigned long>(
      text, [](const char* s, char** end) { return std::strtoull(s, end, 10); });
  // strtoull takes "-5" without an error and wraps it to a huge number, so the sign is looked for
  // in the text, not in the value.
  if (text[0] == '-') {
    throw ParseException("only non-negative values accepted");
  }
  // "0" passes while "007" does not; the digit test also stops "+7" and " 7", which strtoull reads
  // as 7.
  if ((text[0] == '0' && text != "0") || text[0] < '0' || text[0] > '9') {
    throw ParseException("malformed number");
  }
  return value;
}

unsigned int parseUnsignedInt(const std::string& text) {
  const unsigned long value = parseUnsignedLong(text);
  if (value > std::numeric_limits<unsigned int>::max()) {
    char buffer[64];
    std::snprintf(buffer, sizeof(buffer), "out of range -- should be less or equal to %u",
                  std::numeric_limits<unsigned int>::max());
    throw ParseException(buffer);
  }
  return static_cast<unsigned int>(value);
}

int parseInt(const std::string& text) {
  const long long value = convertNumber<long long>(
      text, [](const char* s, char** end) { return std::strtoll(s, end, 10); });
  // Accepts "0", "42" and "-42" but not "-0", "-042", "042" or "+42". A lone "-" has already
  // failed in the conversion.
  const bool wellFormed = (text[0] >= '1' && text[0] <= '9') || text == "0" ||
                          (text[0] == '-' && text.size() > 1 && text[1] != '0');
  if (!wellFormed) {
    throw ParseException("malformed number");
  }
  // Compared before the narrowing: 2147483648 fits long long but not int.
  if (value < INT_MIN || value > INT_MAX) {
    char buffer[96];
    std::snprintf(buffer, sizeof(buffer), "out of range -- should be between%d and %d", INT_MIN,
                  INT_MAX);
    throw ParseException(buffer);
  }
  return static_cast<int>(value);
}

double parseNumber(const std::string& text) {
  // Letters are refused up front because strtold would also read "1e3", "0x10", "inf" and "nan". A
  // misplaced sign passes this filter and fails later: in "1-2" the "-2" is text after the number.
  if (text.find_first_not_of("0123456789-.") != std::string::npos) {
    throw ParseException("only digits, -, and . are allowed");
  }
  const long double value = convertNumber<long double>(
      text, [](const char* s, char** end) { return std::strtold(s, end); });
  // A long double may hold values beyond the range of double, so the check has to precede the
  // cast.
  if (value > DBL_MAX || value < -DBL_MAX) {
    char buffer[1024];
    std::snprintf(buffer, sizeof(buffer), "out of range -- should be between %f and %f", -DBL_MAX,
                  DBL_MAX);
    throw ParseException(buffer);
  }
  return static_cast<double>(value);
}

void parseColonSeparated(const std::string& text, size_t count, size_t index, double& out) {
  out = parseNumber(colonPiece<double>(text, count, index));
}

void parseColonSeparated(const std::string& text, size_t count, size_t index, unsigned int& out) {
  out = parseUnsignedInt(colonPiece<unsigned int>(text, count, index));
}

// Typed setters of an option description.

OptionsHandler::OptionDescription& OptionsHandler::OptionDescription::recipient(bool& field) {
  return setter([&field](const std::string& text) { field = parseBool(text); });
}

OptionsHandler::OptionDescription& OptionsHandler::OptionDescription::recipient(int& field) {
  return setter([&field](const std::string& text) { field = parseInt(text); });
}

OptionsHandler::OptionDescription& OptionsHandler::OptionDescription::recipient(
    unsigned int& field) {
  return setter([&field](const std::string& text) { field = parseUnsignedInt(text); });
}

OptionsHandler::OptionDescription& OptionsHandler::OptionDescription::recipient(
    unsigned long& field) {
  return setter([&field](const std::string& text) { field = parseUnsignedLong(text); });
}

OptionsHandler::OptionDescription& OptionsHandler::OptionDescription::recipient(
    std::string& field) {
  return setter([&field](const std::string& text) { field = text; });
}

OptionsHandler::OptionDescription& OptionsHandler::OptionDescription::recipient(
    std::optional<std::string>& field) {
  // An empty text still gives the field a value, so "given but empty" stays distinct from "not
  // given".
  return setter([&field](const std::string& text) {
    field.reset();
    field = text;
  });
}

OptionsHandler::OptionDescription& OptionsHandler::OptionDescription::recipient(
    std::chrono::microseconds& field) {
  return setter([&field](const std::string& text) { field = parseTimeInterval(text); });
}

OptionsHandler::OptionDescription& OptionsHandler::OptionDescription::recipient(DataAmount& field) {
  return setter([&field](const std::string& text) { field = parseDataAmount(text); });
}

OptionsHandler::OptionDescription& OptionsHandler::OptionDescription::recipient(
    std::atomic<bool>& field) {
  return setter([&field](const std::string& text) {
    field.store(parseBool(text), std::memory_order_seq_cst);
  });
}

// Several options can share one word, each with its own mask, as the other bits are kept. With
// word 5 and mask 2, "true" gives 7 and "false" then gives 5 again.
OptionsHandler::OptionDescription& OptionsHandler::OptionDescription::recipient(
    std::atomic<unsigned long>& word, unsigned long mask) {
  return setter([&word, mask](const std::string& text) {
    const bool set = parseBool(text);
    // Start-up runs on one thread, so a load and a store suffice.
    const unsigned long old = word.load(std::memory_order_seq_cst);
    word.store(set ? (old | mask) : (old & ~mask), std::memory_order_seq_cst);
  });
}

namespace {

// Tests before it assigns, so a refused "0" leaves the earlier value in place. For unsigned types
// this is a plain test for zero; for time intervals it also refuses negative values.
template <typename T, typename Parse>
OptionsHandler::Setter positiveSetter(T& field, Parse parse) {
  return [&field, parse](const std::string& text) {
    const T value = parse(text);
    if (value <= T{}) {
      throw ConfigurationException("must be greater than zero");
    }
    field = value;
  };
}

}  // namespace

OptionsHandler::OptionDescription& OptionsHandler::OptionDescription::positiveRecipient(
    unsigned int& field) {
  return setter(positiveSetter(field, parseUnsignedInt));
}

OptionsHandler::OptionDescription& OptionsHandler::OptionDescription::positiveRecipient(
    unsigned long& field) {
  return setter(positiveSetter(field, parseUnsignedLong));
}

OptionsHandler::OptionDescription& OptionsHandler::OptionDescription::positiveRecipient(
    std::chrono::microseconds& field) {
  return setter(positiveSetter(field, parseTimeInterval));
}

OptionsHandler::OptionDescription& OptionsHandler::OptionDescription::positiveRecipient(
    DataAmount& field) {
  return setter(positiveSetter(field, parseDataAmount));
}

// The minimum itself is accepted. It is copied into the setter, unlike the field, which is held by
// reference. The message names only the bound; apply() adds the option and the offending text.
OptionsHandler::OptionDescription& OptionsHandler::OptionDescription::atLeastRecipient(
    DataAmount& field, DataAmount minimum) {
  return setter([&field, minimum](const std::string& text) {
    const DataAmount value = parseDataAmount(text);
    if (value < minimum) {
      throw ConfigurationException("must be at least " + formatDataAmount(minimum.count()));
    }
    field = value;
  });
}

}  // namespace lyr
