// Strict text-to-value parsers of option values: no plus sign, blanks, leading zeros or
// trailing text, and a minus sign only for the signed and floating-point types, so that a
// malformed value is reported rather than read as another value. Pure functions, any thread.
// Number failures throw ParseException; parseBool and parseChar throw OptionsHandlerException;
// the element count of parseColonSeparated throws ConfigurationException. Nothing is stored on
// failure.
#pragma once

#include <cstdint>
#include <string>

namespace lyr {

// "1"/"true"/"yes" or "0"/"false"/"no", exactly.
bool parseBool(const std::string& text);
char parseChar(const std::string& text);
unsigned long parseUnsignedLong(const std::string& text);
unsigned int parseUnsignedInt(const std::string& text);
int parseInt(const std::string& text);
// Digits, '-' and '.' only; no exponent.
double parseNumber(const std::string& text);

// Splits the text at ':' (empty pieces dropped), requires exactly `count` pieces and parses
// piece `index` into `out`.
void parseColonSeparated(const std::string& text, size_t count, size_t index, double& out);
void parseColonSeparated(const std::string& text, size_t count, size_t index, unsigned int& out);

}  // namespace lyr
