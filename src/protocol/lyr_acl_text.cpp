// The text forms of LyrAcl: printing the current form and reading it or the older octal form.
#include <cstdio>
#include <limits>
#include <string_view>

#include "protocol/lyr_acl.h"

namespace lyr {
namespace {

std::string hex(uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof(text), "%lx", static_cast<unsigned long>(value));
  return text;
}

// One pass over a text form. Each step starts at the cursor and moves it past what it accepted;
// a failing step throws a plain Exception that fromString wraps with the cursor position.
class AclTextParser {
 public:
  // The parser keeps a reference and not a copy, so the text must outlive it.
  explicit AclTextParser(const std::string& text) : text_(text) {}

  // The version letter is only looked at here; the chosen branch consumes it with literal(). Empty
  // text is refused first, so reading text_[0] has a character to find.
  LyrAcl parse() {
    if (text_.empty()) throw Exception("the string is empty");
    switch (text_[0]) {
      case 'X':
        return parseCurrent();
      case 'A':
        return parseLegacy();
      default:
        throw Exception("unknown version of the ACL");
    }
  }

  // literal() and number() move the cursor only on success, so after one of them fails this is
  // where the refused piece starts.
  size_t position() const { return position_; }

 private:
  static constexpr int kHex = 16;
  static constexpr int kOctal = 8;
  static constexpr size_t kMaxIdDigits = 10;

  // "X/u::7/g::5/o::4/f::0" ends after the flags word and gives a minimal ACL. With
  // "/m::7/u:1000:6" appended it gives mask 7 and named user 1000 with permissions 6. Once
  // anything follows the flags, the mask is required.
  LyrAcl parseCurrent() {
    literal("X");
    uint16_t words[4];
    const char* labels[4] = {"/u::", "/g::", "/o::", "/f::"};
    for (int i = 0; i < 4; ++i) {
      literal(labels[i]);
      // At most four hex digits are taken, so the cast to 16 bits loses nothing.
      words[i] = static_cast<uint16_t>(number(kHex, 1, 4));
    }
    if (atEnd()) return minimal(words[0], words[1], words[2], words[3]);
    literal("/m::");
    auto mask = static_cast<uint16_t>(number(kHex, 1, 4));
    return LyrAcl(words[0], words[1], words[2], words[3], mask, namedEntries(kHex, 4));
  }

  // In "A750/g::4/u:1000:5" the mode splits into 7, 5 and 0. As more text follows, the middle
  // digit 5 becomes the mask and the owning group gets the 4 after "/g::". In plain "A750" the 5
  // is the owning group's own word.
  LyrAcl parseLegacy() {
    literal("A");
    auto mode = static_cast<uint16_t>(number(kOctal, 3, 3));
    const uint16_t owner = (mode >> 6) & 7;
    const uint16_t groupClass = (mode >> 3) & 7;
    const uint16_t other = mode & 7;
    if (atEnd()) return minimal(owner, groupClass, other, 0);
    literal("/g::");
    auto group = static_cast<uint16_t>(number(kOctal, 1, 1));
    return LyrAcl(owner, group, other, 0, groupClass, namedEntries(kOctal, 1));
  }

  static LyrAcl minimal(uint16_t owner, uint16_t group, uint16_t other, uint16_t flags) {
    LyrAcl acl;
    acl.setBaseWords(owner, group, other, flags);
    acl.updateHash();
    return acl;
  }

  // At the top of the loop the cursor stands on a '/' that expectChar has confirmed. Text that
  // ends there gives no entries, while a trailing '/' fails because no type letter follows it.
  // Repeated ids are not looked for here.
  std::vector<LyrAcl::Entry> namedEntries(int base, size_t maxPermissionDigits) {
    std::vector<LyrAcl::Entry> entries;
    if (atEnd()) return entries;
    expectChar('/');
    while (true) {
      ++position_;  // the '/'
      LyrAcl::Entry entry;
      if (!atEnd() && text_[position_] == 'u') {
        entry.type = AclEntryType::kNamedUser;
      } else if (!atEnd() && text_[position_] == 'g') {
        entry.type = AclEntryType::kNamedGroup;
      } else {
        throw Exception("could not parse named entry");
      }
      ++position_;
      expectChar(':');
      ++position_;
      uint64_t id = number(10, 1, kMaxIdDigits);
      // The digit limit alone is not enough: 4294967296 also has ten digits but does not fit 32
      // bits.
      if (id > std::numeric_limits<uint32_t>::max()) throw Exception("could not parse ID");
      entry.id = static_cast<uint32_t>(id);
      expectChar(':');
      ++position_;
      entry.permissions = static_cast<uint16_t>(number(base, 1, maxPermissionDigits));
      entries.push_back(entry);
      if (atEnd()) return entries;
      expectChar('/');
    }
  }

  // substr stops at the end of the text, so a text cut short compares unequal instead of being
  // read past its end.
  void literal(std::string_view expected) {
    if (std::string_view(text_).substr(position_, expected.size()) != expected) {
      throw Exception("expected " + std::string(expected));
    }
    position_ += expected.size();
  }

  // Checks without moving; the caller steps over the character itself.
  void expectChar(char expected) {
    if (atEnd() || text_[position_] != expected) {
      throw Exception(std::string("expected ") + expected);
    }
  }

  static int digitValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  }

  // An unsigned number in `base` of between minDigits and maxDigits digits. The first character
  // must be a lowercase hex digit whatever the base; the digits of the base are then taken.
  uint64_t number(int base, size_t minDigits, size_t maxDigits) {
    // In base 10 an 'a' passes this test, is then not taken as a digit, and fails below with a
    // count of 0.
    if (atEnd() || digitValue(text_[position_]) < 0) throw Exception("could not parse value");
    uint64_t value = 0;
    bool overflow = false;
    size_t digits = 0;
    for (size_t i = position_; i < text_.size(); ++i) {
      int digit = digitValue(text_[i]);
      if (digit < 0 || digit >= base) break;
      // Tests before multiplying whether value * base + digit would pass the 64-bit maximum. The
      // loop still runs on, so the digit count covers the whole run.
      if (value > (std::numeric_limits<uint64_t>::max() - digit) / base) overflow = true;
      value = value * base + digit;
      ++digits;
    }
    if (overflow) throw Exception("value out of range");
    // Digits are counted, not magnitude: "00007" is refused where four are allowed.
    if (digits < minDigits || digits > maxDigits) {
      char text[64];
      std::snprintf(text, sizeof(text), "%ld digits not expected", static_cast<long>(digits));
      throw Exception(text);
    }
    position_ += digits;
    return value;
  }

  bool atEnd() const { return position_ >= text_.size(); }

  const std::string& text_;
  size_t position_ = 0;
};

}  // namespace

// Writes the form parseCurrent reads, also for an ACL that came from the octal form. Ids are
// decimal and permission words lowercase hex, as the parser expects.
std::string LyrAcl::toString() const {
  std::string text =
      "X/u::" + hex(owner_) + "/g::" + hex(group_) + "/o::" + hex(other_) + "/f::" + hex(flags_);
  if (!minimal_) {
    text += "/m::" + hex(mask_);
    for (const Entry& entry : entries_) {
      text += entry.type == AclEntryType::kNamedUser ? "/u:" : "/g:";
      text += std::to_string(entry.id) + ":" + hex(entry.permissions);
    }
  }
  return text;
}

LyrAcl LyrAcl::fromString(const std::string& text) {
  // Declared outside the try block so that the handler can still ask for the cursor. For
  // "X/u::7/q" the reported offset is 6, where "/g::" was expected.
  AclTextParser parser(text);
  try {
    return parser.parse();
  } catch (const Exception& failure) {
    char offset[32];
    std::snprintf(offset, sizeof(offset), "%ld", static_cast<long>(parser.position()));
    throw IncorrectStringRepresentationException(
        "cannot parse ACL string " + text + " at offset " + offset, failure);
  }
}

}  // namespace lyr
