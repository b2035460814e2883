// OptionsHandler: the generic command-line engine. Callers register option descriptions, each
// with a setter that converts and stores a value; parse() walks an argument list, applies every
// option through its setter and returns the positional arguments; printHelp() renders the list.
// One thread at a time (start-up only); no locks. A setter may call parse() on the same handler
// while an outer parse() runs. Every failure is thrown as OptionsHandlerException.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/data_amount.h"
#include "core/duration.h"
#include "core/exception.h"

namespace lyr {

class OptionsHandler {
 public:
  enum class ArgumentKind : uint32_t {
    kNoArgument = 0,        // the setter receives "1" when the option is given
    kOptionalArgument = 1,  // a value may follow; "1" when none does
    kRequiredArgument = 2,  // a value must follow
  };

  using Setter = std::function<void(const std::string&)>;

  // One option: names, argument kind, help text, value name, default and setter. Built by value
  // with chained setters; the handler keeps a copy.
  class OptionDescription {
   public:
    explicit OptionDescription(char shortName = 0, std::string name = {},
                               ArgumentKind kind = ArgumentKind::kNoArgument,
                               std::string description = {}, std::string valueName = {},
                               std::string defaultValue = {});

    OptionDescription& shortName(char shortName);
    OptionDescription& name(const std::string& name);
    OptionDescription& argumentKind(ArgumentKind kind);
    OptionDescription& description(const std::string& description);
    OptionDescription& valueName(const std::string& valueName);
    OptionDescription& hidden(bool hidden);
    OptionDescription& defaultValue(const std::string& defaultValue);
    OptionDescription& setter(Setter setter);

    // Typed setters: each parses the text strictly and stores it into the referenced field,
    // which must outlive the handler's use.
    OptionDescription& recipient(bool& field);
    OptionDescription& recipient(int& field);
    OptionDescription& recipient(unsigned int& field);
    OptionDescription& recipient(unsigned long& field);
    OptionDescription& recipient(std::string& field);
    OptionDescription& recipient(std::optional<std::string>& field);
    OptionDescription& recipient(std::chrono::microseconds& field);
    OptionDescription& recipient(DataAmount& field);
    OptionDescription& recipient(std::atomic<bool>& field);
    // One flag bit of an atomic word: set for true, cleared for false, other bits kept.
    OptionDescription& recipient(std::atomic<unsigned long>& word, unsigned long mask);
    // As recipient(), refusing 0 ("must be greater than zero"): for durations, counts and sizes
    // that are later divided by, or without which nothing could ever be done.
    OptionDescription& positiveRecipient(unsigned int& field);
    OptionDescription& positiveRecipient(unsigned long& field);
    OptionDescription& positiveRecipient(std::chrono::microseconds& field);
    OptionDescription& positiveRecipient(DataAmount& field);
    // As recipient(), refusing a size below `minimum` ("must be at least " and the size).
    OptionDescription& atLeastRecipient(DataAmount& field, DataAmount minimum);

    char shortName() const { return shortName_; }
    const std::string& name() const { return name_; }
    ArgumentKind argumentKind() const { return argumentKind_; }
    const std::string& description() const { return description_; }
    const std::string& valueName() const { return valueName_; }
    bool hidden() const { return hidden_; }
    const std::string& defaultValue() const { return defaultValue_; }

    // "--name", or "-x" for a short-only option.
    std::string displayName() const;
    // The left column of the option's help line.
    std::string synopsis() const;
    // Runs the setter; an Exception it throws is wrapped with the option's name and value.
    void apply(const std::string& value) const;

   private:
    ArgumentKind argumentKind_;
    char shortName_;
    std::string name_;
    std::string description_;
    std::string valueName_;
    bool hidden_ = false;
    std::string defaultValue_;
    Setter setter_;
  };

  // A first positional word that selects a further set of options and runs an action.
  class Subcommand {
   public:
    explicit Subcommand(std::string name);
    Subcommand& description(std::string description);
    Subcommand& setter(std::function<void()> action);
    Subcommand& addOption(const OptionDescription& option);

    std::string name() const { return name_; }
    std::string description() const { return description_; }

   private:
    friend class OptionsHandler;
    // Runs the action; a subcommand without one is a fatal assertion.
    void run() const;

    std::string name_;
    std::string description_;
    std::vector<OptionDescription> options_;
    std::function<void()> setter_;
  };

  // Appends a copy and applies a non-empty default at once.
  OptionsHandler& addOption(const OptionDescription& option);
  OptionsHandler& addSubcommand(const Subcommand& subcommand);

  // Parses the arguments (without the program name); returns the positional ones in order.
  std::vector<std::string> parse(const std::vector<std::string>& args);

  // The option list of the help text: one line per visible option, each starting with "\n".
  std::string printHelp(bool showHidden) const;

  std::string subcommand() const { return subcommand_; }

  // Where the value a setter is applying stands in the argument list of the outermost parse():
  // the argument's index and the value's offset in it ("--password=x": offset 11). Present only
  // while a setter runs for a value written in that list; absent for defaults, the "1" of a flag
  // and values of a parse() that a setter started.
  struct ValueSource {
    size_t argument;
    size_t offset;
  };
  const std::optional<ValueSource>& valueSource() const { return valueSource_; }

 private:
  const OptionDescription* findLong(const std::string& name) const;
  const OptionDescription* findShort(char letter) const;
  void selectSubcommand(size_t index);
  // Apply the option(s) of args[i] and return the index of the next unparsed argument.
  size_t parseLongOption(const std::vector<std::string>& args, size_t i);
  size_t parseShortOptions(const std::vector<std::string>& args, size_t i);
  // Applies the value args[argument] from `offset` on, recording where it came from.
  void applyArgument(const OptionDescription& option, const std::vector<std::string>& args,
                     size_t argument, size_t offset);

  std::vector<Subcommand> subcommands_;
  std::string subcommand_;
  std::vector<OptionDescription> options_;
  int parseDepth_ = 0;  // parse() calls under way: 1 in the outermost
  std::optional<ValueSource> valueSource_;
};

}  // namespace lyr
