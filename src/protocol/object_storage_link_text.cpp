// The text form of S3 link metadata.
#include <iterator>
#include <string>
#include <vector>

#include "core/exception.h"
#include "core/tokenize.h"
#include "protocol/object_storage_link.h"

namespace lyr {

namespace {

// Upper case is required: hexValue counts 'a' to 'f' as 0, so lower-case output would not survive
// unescape.
constexpr char kHexDigits[] = "0123456789ABCDEF";

bool needsEscape(unsigned char byte) {
  if (byte < 0x20 || byte == 0x7F) return true;
  switch (byte) {
    case ' ': case '%': case '(': case ')': case ',': case '=':
      return true;
    default:
      return false;
  }
}

std::string escape(const std::string& field) {
  std::string out;
  out.reserve(field.size());
  // Unsigned, so that for bytes from 0x80 up the shift below gives an index of 8 to 15 and not a
  // negative one. Those bytes are copied unescaped.
  for (unsigned char byte : field) {
    if (needsEscape(byte)) {
      out += '%';
      out += kHexDigits[byte >> 4];
      out += kHexDigits[byte & 0xF];
    } else {
      out += static_cast<char>(byte);
    }
  }
  return out;
}

// '0'-'9' and 'A'-'F' count as hexadecimal digits; every other character, lower case
// included, counts 0.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 0;
}

// A '%' with fewer than two characters after it ends the field.
std::string unescape(const std::string& field) {
  std::string out;
  out.reserve(field.size());
  for (size_t i = 0; i < field.size(); ++i) {
    if (field[i] != '%') {
      out += field[i];
      continue;
    }
    // "a%2" stops here with 3 - 1 = 2 characters left and gives "a".
    if (field.size() - i < 3) break;
    // "%3D" gives 3 * 16 + 13 = 61, the '=' character.
    out += static_cast<char>(hexValue(field[i + 1]) * 16 + hexValue(field[i + 2]));
    i += 2;
  }
  return out;
}

}  // namespace

std::string ObjectStorageLink::AmazonS3Metadata::toString() const {
  // Parameter 4 comes before parameter 3 in the text; fromString has to undo the same swap.
  const std::string* inTextOrder[] = {&parameter1_, &parameter2_, &parameter4_, &parameter3_,
                                      &parameter5_};
  std::string text = escape(*inTextOrder[0]);
  for (size_t i = 1; i < std::size(inTextOrder); ++i) {
    text += ' ';
    text += escape(*inTextOrder[i]);
  }
  return text;
}

std::unique_ptr<ObjectStorageLink::AmazonS3Metadata>
ObjectStorageLink::AmazonS3Metadata::fromString(const std::string& text) {
  // Blanks inside a parameter were written as "%20", so each blank here is a separator. Empty
  // fields are kept because an empty parameter is written as nothing between two blanks.
  std::vector<std::string> fields = tokenize(text, " ", TokenizeMode::kKeepEmpty);
  if (fields.size() != 5) {
    throw ParseException("exactly 5 fields expected, but got " + std::to_string(fields.size()));
  }
  // Unescaping comes after the split, or a decoded blank would look like a separator. fields[2]
  // holds parameter 4 and fields[3] parameter 3.
  return std::make_unique<AmazonS3Metadata>(unescape(fields[0]), unescape(fields[1]),
                                            unescape(fields[3]), unescape(fields[2]),
                                            unescape(fields[4]));
}

}  // namespace lyr
