/*
 * Walks a command line and hands each option's value to that option's setter. Registering an
 * option applies its default, so values parsed later replace it. parse() sends dashed words to the
 * long or short form, which looks the option up, decides where its value stands and passes it
 * through applyArgument() to apply(). Other words choose a subcommand while some are registered
 * and are collected as positional arguments otherwise. Setters may call back into the handler, so
 * an option is copied before its setter runs.
 */
#include "config/options_handler.h"

#include <algorithm>
#include <cstdlib>
#include <sstream>
#include <utility>

#include "core/logging.h"

namespace lyr {

using ArgumentKind = OptionsHandler::ArgumentKind;

OptionsHandler::OptionDescription::OptionDescription(char shortName, std::string name,
                                                     ArgumentKind kind, std::string description,
                                                     std::string valueName,
                                                     std::string defaultValue)
    : argumentKind_(kind),
      shortName_(shortName),
      name_(std::move(name)),
      description_(std::move(description)),
      valueName_(std::move(valueName)),
      defaultValue_(std::move(defaultValue)) {}

// The modifiers return the object itself, so a description can be built in one chained expression.
// addOption() stores a copy, so the chain has to be complete before that call.
OptionsHandler::OptionDescription& OptionsHandler::OptionDescription::shortName(char shortName) {
  shortName_ = shortName;
  return *this;
}

OptionsHandler::OptionDescription& OptionsHandler::OptionDescription::name(
    const std::string& name) {
  name_ = name;
  return *this;
}

OptionsHandler::OptionDescription& OptionsHandler::OptionDescription::argumentKind(
    ArgumentKind kind) {
  argumentKind_ = kind;
  return *this;
}

OptionsHandler::OptionDescription& OptionsHandler::OptionDescription::description(
    const std::string& description) {
  description_ = description;
  return *this;
}

OptionsHandler::OptionDescription& OptionsHandler::OptionDescription::valueName(
    const std::string& valueName) {
  valueName_ = valueName;
  return *this;
}

OptionsHandler::OptionDescription& OptionsHandler::OptionDescription::hidden(bool hidden) {
  hidden_ = hidden;
  return *this;
}

OptionsHandler::OptionDescription& OptionsHandler::OptionDescription::defaultValue(
    const std::string& defaultValue) {
  defaultValue_ = defaultValue;
  return *this;
}

OptionsHandler::OptionDescription& OptionsHandler::OptionDescription::setter(Setter setter) {
  setter_ = std::move(setter);
  return *this;
}

std::string OptionsHandler::OptionDescription::displayName() const {
  if (!name_.empty()) {
    return "--" + name_;
  }
  return std::string("-") + shortName_;
}

// Builds the left help column: "-p, --port=NUM" with both names, "-p NUM" with the letter alone;
// an optional value shows as "--port[=NUM]" or "-p [NUM]". Four blanks replace a missing letter,
// the width of "-p, ", so that long names line up.
std::string OptionsHandler::OptionDescription::synopsis() const {
  std::string text;
  if (shortName_ != 0) {
    text += '-';
    text += shortName_;
  }
  if (!name_.empty()) {
    text += text.empty() ? "    " : ", ";
    text += "--" + name_;
  }
  const bool shortOnly = shortName_ != 0 && name_.empty();
  if (argumentKind_ == ArgumentKind::kOptionalArgument) {
    text += shortOnly ? " [" : "[=";
    text += valueName_ + "]";
  } else if (argumentKind_ == ArgumentKind::kRequiredArgument) {
    text += shortOnly ? " " : "=";
    text += valueName_;
  }
  return text;
}

// A parser's message such as "not a number" does not say which option is meant, so it is wrapped
// with the value and the option's name. Exceptions not derived from Exception pass through
// unchanged.
void OptionsHandler::OptionDescription::apply(const std::string& value) const {
  LYR_ASSERT(setter_);
  try {
    setter_(value);
  } catch (const Exception& e) {
    std::string message =
        "'" + value + "' is not a correct value for the " + displayName() + " option";
    if (!valueName_.empty()) {
      message += " which expects " + valueName_;
    }
    throw OptionsHandlerException(message, e);
  }
}

OptionsHandler::Subcommand::Subcommand(std::string name) : name_(std::move(name)) {}

OptionsHandler::Subcommand& OptionsHandler::Subcommand::description(std::string description) {
  description_ = std::move(description);
  return *this;
}

OptionsHandler::Subcommand& OptionsHandler::Subcommand::setter(std::function<void()> action) {
  setter_ = std::move(action);
  return *this;
}

void OptionsHandler::Subcommand::run() const {
  LYR_ASSERT(setter_);
  setter_();
}

OptionsHandler::Subcommand& OptionsHandler::Subcommand::addOption(const OptionDescription& option) {
  options_.push_back(option);
  return *this;
}

// An empty default means there is none: the setter is not run and its target stays untouched.
// Register before parsing, because a default applied afterwards would overwrite a value already
// given.
OptionsHandler& OptionsHandler::addOption(const OptionDescription& option) {
  options_.push_back(option);
  if (!option.defaultValue().empty()) {
    // Applied through a copy: a setter may re-enter the handler and grow options_.
    OptionDescription copy = options_.back();
    copy.apply(copy.defaultValue());
  }
  return *this;
}

OptionsHandler& OptionsHandler::addSubcommand(const Subcommand& subcommand) {
  subcommands_.push_back(subcommand);
  return *this;
}

// The result points into options_ and may dangle once that vector grows. Of two options with the
// same name, the first registered is found.
const OptionsHandler::OptionDescription* OptionsHandler::findLong(const std::string& name) const {
  for (const auto& option : options_) {
    if (option.name() == name) {
      return &option;
    }
  }
  return nullptr;
}

const OptionsHandler::OptionDescription* OptionsHandler::findShort(char letter) const {
  for (const auto& option : options_) {
    if (option.shortName() == letter) {
      return &option;
    }
  }
  return nullptr;
}

// Works on a copy, since clear() destroys the list element. The subcommand's options join options_
// only here, so they are recognised only after its word. With the list emptied, later words count
// as positional arguments.
void OptionsHandler::selectSubcommand(size_t index) {
  Subcommand selected = subcommands_[index];
  subcommand_ = selected.name_;
  selected.run();
  options_.insert(options_.end(), selected.options_.begin(), selected.options_.end());
  subcommands_.clear();
}

namespace {

// The value a flag, or an option given without its optional value, receives.
const std::vector<std::string> kImpliedValue{"1"};

// "-" alone is an ordinary word, while "-5" counts as an option.
bool looksLikeOption(const std::string& arg) {
  return arg.size() >= 2 && arg[0] == '-';
}

}  // namespace

// Returns the index of the next unread argument. "--port=90" uses one: '=' stands at 6, the name
// is the 4 characters from 2, and the value starts at 7. "--port 90" uses two.
size_t OptionsHandler::parseLongOption(const std::vector<std::string>& args, size_t i) {
  const std::string& arg = args[i];
  const size_t equals = arg.find('=');
  // An empty name must not reach findLong(), where it would match an option that has only a
  // letter.
  if (equals == 2) {
    throw OptionsHandlerException("malformed long option --=");
  }
  const std::string name =
      arg.substr(2, equals == std::string::npos ? std::string::npos : equals - 2);
  const OptionDescription* found = findLong(name);
  if (found == nullptr) {
    throw OptionsHandlerException("--" + name + " is not a recognized option");
  }
  // A copy: the setter may re-enter parse() and change options_.
  const OptionDescription option = *found;
  if (option.argumentKind() == ArgumentKind::kNoArgument) {
    if (equals != std::string::npos) {
      throw OptionsHandlerException("--" + name +
                                    " does not allow an extra argument: " + arg.substr(equals + 1));
    }
    applyArgument(option, kImpliedValue, 0, 0);
    return i + 1;
  }
  // The first '=' divides, so "--x=a=b" gives "a=b"; "--x=" gives an empty value, not the implied
  // one.
  if (equals != std::string::npos) {
    applyArgument(option, args, i, equals + 1);
    return i + 1;
  }
  const bool hasNext = i + 1 < args.size();
  // A required value is taken even when it starts with a dash, as in "--offset -5". An optional
  // one is not: before "-v" the option falls back to the implied "1".
  if (hasNext &&
      (!looksLikeOption(args[i + 1]) || option.argumentKind() == ArgumentKind::kRequiredArgument)) {
    applyArgument(option, args, i + 1, 0);
    return i + 2;
  }
  if (option.argumentKind() == ArgumentKind::kOptionalArgument) {
    applyArgument(option, kImpliedValue, 0, 0);
    return i + 1;
  }
  throw OptionsHandlerException("--" + name + " requires an argument");
}

// Reads a cluster of letters: in "-vp90", with v a flag and p taking a value, v gets "1" and p
// gets the text from position 3, "90". No '=' is cut off here, so "-p=90" gives "=90".
size_t OptionsHandler::parseShortOptions(const std::vector<std::string>& args, size_t i) {
  const std::string& arg = args[i];
  size_t next = i + 1;
  for (size_t k = 1; k < arg.size(); ++k) {
    const char letter = arg[k];
    const OptionDescription* found = findShort(letter);
    if (found == nullptr) {
      throw OptionsHandlerException(std::string("-") + letter + " is not a recognized option");
    }
    const OptionDescription option = *found;
    if (option.argumentKind() == ArgumentKind::kNoArgument) {
      applyArgument(option, kImpliedValue, 0, 0);
      continue;
    }
    // The rest of the cluster, else the next argument, is the value ("-Hmaster").
    if (k + 1 < arg.size()) {
      applyArgument(option, args, i, k + 1);
    } else if (next < args.size() && (args[next].size() < 2 || args[next][0] != '-' ||
                                      option.argumentKind() == ArgumentKind::kRequiredArgument)) {
      applyArgument(option, args, next, 0);
      ++next;
    } else if (option.argumentKind() == ArgumentKind::kOptionalArgument) {
      applyArgument(option, kImpliedValue, 0, 0);
    } else {
      throw OptionsHandlerException(std::string("-") + letter + " requires an argument");
    }
    break;
  }
  return next;
}

// While the setter runs, valueSource_ tells where its text stands in the outermost argument list:
// {3, 7} for "--port=90" at index 3, {4, 0} for "--port 90". It is empty for an implied value and
// in a nested parse(), whose positions refer to another list. Both ways out restore the former
// value, which nested calls may have replaced.
void OptionsHandler::applyArgument(const OptionDescription& option,
                                   const std::vector<std::string>& args, size_t argument,
                                   size_t offset) {
  const std::optional<ValueSource> outer = valueSource_;
  valueSource_.reset();
  if (parseDepth_ == 1 && &args != &kImpliedValue) {
    valueSource_ = ValueSource{argument, offset};
  }
  try {
    option.apply(args[argument].substr(offset));
  } catch (...) {
    valueSource_ = outer;
    throw;
  }
  valueSource_ = outer;
}

// Settings take effect as the words are read, so when a later word throws, the earlier ones are
// already stored. A repeated option runs its setter each time.
std::vector<std::string> OptionsHandler::parse(const std::vector<std::string>& args) {
  // Counts nested calls made from setters. The guard lowers it on return and on exceptions alike;
  // otherwise a later parse() would not run at depth 1 and would record no value positions.
  ++parseDepth_;
  struct Leave {
    int& depth;
    ~Leave() { --depth; }
  } leave{parseDepth_};
  std::vector<std::string> positional;
  size_t i = 0;
  while (i < args.size()) {
    const std::string& arg = args[i];
    if (arg == "--") {
      // After "--" even dashed words and subcommand names are positional.
      positional.insert(positional.end(), args.begin() + static_cast<ptrdiff_t>(i) + 1, args.end());
      return positional;
    }
    if (arg.size() >= 2 && arg[0] == '-' && arg[1] == '-') {
      i = parseLongOption(args, i);
      continue;
    }
    if (arg.size() >= 2 && arg[0] == '-') {
      i = parseShortOptions(args, i);
      continue;
    }
    // A positional word ("-" and "" included).
    const auto match = std::find_if(subcommands_.begin(), subcommands_.end(),
                                    [&](const Subcommand& s) { return s.name_ == arg; });
    if (match != subcommands_.end()) {
      selectSubcommand(static_cast<size_t>(match - subcommands_.begin()));
    } else if (!subcommands_.empty()) {
      throw OptionsHandlerException("Expected a subcommand, but got a positional argument '" + arg +
                                    "' which does not match any subcommand.");
    } else {
      positional.push_back(arg);
    }
    ++i;
  }
  return positional;
}

std::string OptionsHandler::printHelp(bool showHidden) const {
  std::ostringstream out;
  if (!subcommands_.empty()) {
    size_t width = 0;
    for (const auto& s : subcommands_) {
      width = std::max(width, s.name_.size());
    }
    out << "subcommands:";
    for (const auto& s : subcommands_) {
      out << "\n  " << s.name_ << std::string(width + 1 - s.name_.size(), ' ') << s.description_;
    }
    out << "\n\noptions:";
  }
  // Measured over the shown options only, so a long hidden one does not widen the column. With
  // width 14, a synopsis of 6 characters gets 8 blanks plus the 2 fixed ones.
  size_t width = 0;
  for (const auto& option : options_) {
    if (showHidden || !option.hidden()) {
      width = std::max(width, option.synopsis().size());
    }
  }
  for (const auto& option : options_) {
    if (!showHidden && option.hidden()) {
      continue;
    }
    const std::string synopsis = option.synopsis();
    out << "\n  " << synopsis << std::string(width - synopsis.size(), ' ') << "  "
        << option.description();
    if (!option.defaultValue().empty()) {
      out << " (default: " << option.defaultValue() << ")";
    }
  }
  return out.str();
}

}  // namespace lyr
