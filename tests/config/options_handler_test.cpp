/*
 * Exercises the command-line parser from registration to help output. Options are registered with
 * a setter or a recipient variable, and parse() then walks the words, calls those setters as it
 * goes and returns the words that are not options. The tests pin down which word becomes a value,
 * how failures in setters are reported, when defaults are applied and how choosing a subcommand
 * changes the set of known options. Since setters run during the scan, the order of words and of
 * registrations can be seen in the results.
 */
#include "config/options_handler.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "config/option_parsers.h"
#include "core/exception.h"

namespace lyr {
namespace {

using Option = OptionsHandler::OptionDescription;
using Kind = OptionsHandler::ArgumentKind;
using Strings = std::vector<std::string>;

// A handler whose setters record every (option, value) they receive.
class RecordingHandler {
 public:
  // Covers the three argument kinds, with long and short names as well as short names alone, so
  // that one handler serves the parsing tables below.
  RecordingHandler() {
    add(Option('H', "host", Kind::kRequiredArgument, "master host", "name"));
    add(Option(0, "delayed-init", Kind::kOptionalArgument, "delay", "yes|no"));
    add(Option(0, "read-only", Kind::kOptionalArgument, "ro", "yes|no"));
    add(Option('h', "help", Kind::kNoArgument, "help"));
    add(Option('v', "version", Kind::kNoArgument, "version"));
    add(Option('x', "", Kind::kRequiredArgument, "short only", "N"));
    add(Option('y', "", Kind::kOptionalArgument, "short optional", "N"));
  }

  // The setter captures this, so a RecordingHandler must stay where it was built; a copy's setters
  // would still write to the calls of the original.
  void add(Option option) {
    // The label is the long form when there is one and the short form otherwise, so -H is recorded
    // as "--host" but -x as "-x".
    const std::string label = option.displayName();
    handler.addOption(option.setter(
        [this, label](const std::string& value) { calls.emplace_back(label, value); }));
  }

  OptionsHandler handler;
  std::vector<std::pair<std::string, std::string>> calls;
};

using Calls = std::vector<std::pair<std::string, std::string>>;

// One command line with the setter calls and the leftover words it must produce.
struct ParseCase {
  Strings args;
  // Kept in the order of the calls, so a wrong order fails as well as a wrong value.
  Calls calls;
  Strings positional;
};

TEST(OptionsHandlerParse, AppliesOptionsInOrderAndReturnsPositionals) {
  // A required argument takes the next word whatever it looks like, so "--host -x" gives "-x". An
  // optional one takes the next word unless that starts with a dash and goes on, in which case the
  // setter receives "1"; a lone "-" counts as a value. Options without an argument also receive
  // "1". In a cluster, the rest after a letter that takes an argument is its value: "-hHname" is
  // help, then host "name". After "--" everything is positional.
  const ParseCase cases[] = {
      {{}, {}, {}},
      {{"--host=", "/mnt"}, {{"--host", ""}}, {"/mnt"}},
      {{"--host", "m1", "--host=m2"}, {{"--host", "m1"}, {"--host", "m2"}}, {}},
      {{"--host", "-x"}, {{"--host", "-x"}}, {}},
      {{"a", "--", "-v", "--x", "b"}, {}, {"a", "-v", "--x", "b"}},
      {{"-", ""}, {}, {"-", ""}},
      {{"--delayed-init", "/mnt"}, {{"--delayed-init", "/mnt"}}, {}},
      {{"--delayed-init", "--read-only"}, {{"--delayed-init", "1"}, {"--read-only", "1"}}, {}},
      {{"--delayed-init"}, {{"--delayed-init", "1"}}, {}},
      {{"--delayed-init", "-"}, {{"--delayed-init", "-"}}, {}},
      {{"--delayed-init=no", "m"}, {{"--delayed-init", "no"}}, {"m"}},
      {{"-hv"}, {{"--help", "1"}, {"--version", "1"}}, {}},
      {{"-Hname"}, {{"--host", "name"}}, {}},
      {{"-hHname", "m"}, {{"--help", "1"}, {"--host", "name"}}, {"m"}},
      {{"-H", "-v"}, {{"--host", "-v"}}, {}},
      {{"-x", "5", "m"}, {{"-x", "5"}}, {"m"}},
      {{"-y", "-v"}, {{"-y", "1"}, {"--version", "1"}}, {}},
      {{"-y", "-"}, {{"-y", "-"}}, {}},
      {{"-y"}, {{"-y", "1"}}, {}},
      {{"m", "-v", "n"}, {{"--version", "1"}}, {"m", "n"}},
  };
  for (const ParseCase& c : cases) {
    std::string trace;
    // The brackets keep empty words visible: {"-", ""} is traced as "[-][]".
    for (const auto& a : c.args) trace += "[" + a + "]";
    SCOPED_TRACE(trace);
    // A new recorder for each row keeps calls from an earlier row out of the comparison.
    RecordingHandler recording;
    EXPECT_EQ(recording.handler.parse(c.args), c.positional);
    EXPECT_EQ(recording.calls, c.calls);
  }
}

TEST(OptionsHandlerParse, RefusesMalformedCommandLines) {
  // Long names must match in full and in case, so "--ho" is no abbreviation of "--host". In a
  // cluster the message names the letter that failed: "-hq" reports "-q". An equals sign counts as
  // an argument even with nothing behind it, which is why "--help=" is refused.
  const std::pair<Strings, std::string> cases[] = {
      {{"--nope"}, "--nope is not a recognized option"},
      {{"--Host=a"}, "--Host is not a recognized option"},
      {{"--ho=a"}, "--ho is not a recognized option"},
      {{"-q"}, "-q is not a recognized option"},
      {{"-hq"}, "-q is not a recognized option"},
      {{"--host"}, "--host requires an argument"},
      {{"-H"}, "-H requires an argument"},
      {{"--help=yes"}, "--help does not allow an extra argument: yes"},
      {{"--help="}, "--help does not allow an extra argument: "},
      {{"--=x"}, "malformed long option --="},
      {{"--="}, "malformed long option --="},
  };
  for (const auto& [args, message] : cases) {
    SCOPED_TRACE(message);
    RecordingHandler recording;
    try {
      recording.handler.parse(args);
      ADD_FAILURE() << "accepted";
    } catch (const OptionsHandlerException& e) {
      EXPECT_EQ(e.what(), message);
      EXPECT_EQ(e.status(), LyrStatus{22});
    }
  }
}

TEST(OptionsHandlerParse, StopsAtTheFirstErrorKeepingEarlierValues) {
  RecordingHandler recording;
  // Setters run while the words are scanned, and nothing is rolled back: "a" has been stored when
  // "--nope" throws, and "--host=b" is never reached.
  EXPECT_THROW(recording.handler.parse({"--host=a", "--nope", "--host=b"}),
               OptionsHandlerException);
  EXPECT_EQ(recording.calls, (Calls{{"--host", "a"}}));
}

TEST(OptionsHandlerApply, WrapsASetterFailureWithTheOptionAndValueName) {
  OptionsHandler handler;
  int port = 0;
  handler.addOption(Option('P', "port", Kind::kRequiredArgument, "port", "number").recipient(port));
  handler.addOption(Option('z', "", Kind::kRequiredArgument, "no value name").recipient(port));
  // This setter fails with a status of its own, to show which status the wrapping exception
  // reports.
  handler.addOption(
      Option(0, "timed", Kind::kRequiredArgument, "status kept").setter([](const std::string&) {
        throw Exception("inner", LyrStatus{41});
      }));

  try {
    handler.parse({"--port", "x"});
    ADD_FAILURE();
  } catch (const OptionsHandlerException& e) {
    // The message joins the value, the option's display name, its value name and, on a new line,
    // the cause.
    EXPECT_STREQ(e.what(),
                 "'x' is not a correct value for the --port option which expects number\n"
                 "  caused by: not a number");
    EXPECT_EQ(e.status(), LyrStatus{22});
  }
  try {
    handler.parse({"-z1x"});
    ADD_FAILURE();
  } catch (const OptionsHandlerException& e) {
    // Without a value name the "which expects" part is dropped. The value "1x" is what follows the
    // letter in "-z1x", and it fails because text remains after the 1.
    EXPECT_STREQ(
        e.what(),
        "'1x' is not a correct value for the -z option\n  caused by: text after the number");
  }
  try {
    handler.parse({"--timed=1"});
    ADD_FAILURE();
  } catch (const OptionsHandlerException& e) {
    // The status of the inner exception is carried over, here 41 instead of the 22 of a malformed
    // number.
    EXPECT_EQ(e.status(), LyrStatus{41});
  }
}

TEST(OptionsHandlerApply, LetsOtherExceptionTypesPassUnchanged) {
  OptionsHandler handler;
  handler.addOption(Option(0, "raw", Kind::kNoArgument).setter([](const std::string&) {
    throw LyrError(LyrStatus{3});
  }));
  // A LyrError leaves parse() as it is, without the option and value text, so callers must be
  // ready for both types.
  EXPECT_THROW(handler.parse({"--raw"}), LyrError);
}

TEST(OptionsHandlerAddOption, AppliesDefaultsAtRegistrationInOrder) {
  OptionsHandler handler;
  std::vector<std::string> seen;
  // Returns a setter that keeps its own copy of the tag but refers to the shared list, so the list
  // shows the order across options.
  auto record = [&seen](const std::string& tag) {
    return [&seen, tag](const std::string& value) { seen.push_back(tag + "=" + value); };
  };
  // The last constructor argument is the default; addOption passes it to the setter at once, so
  // the setter has to be attached before registration.
  handler.addOption(Option(0, "a", Kind::kRequiredArgument, "", "", "1").setter(record("a")));
  handler.addOption(Option(0, "b", Kind::kRequiredArgument).setter(record("b")));
  handler.addOption(Option(0, "c", Kind::kRequiredArgument, "", "", "3").setter(record("c")));
  // Option b has no default, so its setter is not called at all, not even with an empty text.
  EXPECT_EQ(seen, (Strings{"a=1", "c=3"}));
  handler.parse({"--c=4", "--a", "2"});
  EXPECT_EQ(seen, (Strings{"a=1", "c=3", "c=4", "a=2"}));

  int bad = 0;
  // A default goes through the same conversion as a typed value, so "x" for an integer already
  // fails at registration.
  EXPECT_THROW(
      handler.addOption(Option(0, "d", Kind::kRequiredArgument, "", "n", "x").recipient(bad)),
      OptionsHandlerException);
}

TEST(OptionsHandlerAddOption, FirstOfTwoSameNamedOptionsWins) {
  OptionsHandler handler;
  std::string first;
  std::string second;
  handler.addOption(Option('a', "same", Kind::kRequiredArgument).recipient(first));
  // Registering a name twice is not an error; the later option simply cannot be reached by either
  // name. First becomes "1" through --same, then "2" through -a.
  handler.addOption(Option('a', "same", Kind::kRequiredArgument).recipient(second));
  handler.parse({"--same=1", "-a2"});
  EXPECT_EQ(first, "2");
  EXPECT_EQ(second, "");
}

TEST(OptionsHandlerHelp, AlignsDescriptionsAndShowsDefaults) {
  OptionsHandler handler;
  auto ignore = [](const std::string&) {};
  handler.addOption(
      Option('H', "host", Kind::kRequiredArgument, "master host", "name").setter(ignore));
  handler.addOption(
      Option(0, "delayed-init", Kind::kOptionalArgument, "delay start", "yes|no", "no")
          .setter(ignore));
  handler.addOption(Option('h', "help", Kind::kNoArgument, "print help").setter(ignore));
  handler.addOption(Option('x', "", Kind::kRequiredArgument, "x value", "N").setter(ignore));
  handler.addOption(Option('y', "", Kind::kOptionalArgument, "y value", "N").setter(ignore));
  handler.addOption(
      Option(0, "secret-switch", Kind::kNoArgument, "hidden one").hidden(true).setter(ignore));

  // Descriptions start two spaces after the longest entry: the delayed-init entry takes 29
  // characters, so the column begins after 31. Brackets mark an optional value, and entries
  // without a short name are indented to line up with the long names.
  EXPECT_EQ(handler.printHelp(false),
            "\n  -H, --host=name              master host"
            "\n      --delayed-init[=yes|no]  delay start (default: no)"
            "\n  -h, --help                   print help"
            "\n  -x N                         x value"
            "\n  -y [N]                       y value");
  EXPECT_EQ(handler.printHelp(true),
            "\n  -H, --host=name              master host"
            "\n      --delayed-init[=yes|no]  delay start (default: no)"
            "\n  -h, --help                   print help"
            "\n  -x N                         x value"
            "\n  -y [N]                       y value"
            "\n      --secret-switch          hidden one");
  // Hidden options are accepted all the same.
  handler.parse({"--secret-switch"});
}

TEST(OptionsHandlerReentry, ASetterMayParseOnTheSameHandler) {
  OptionsHandler handler;
  std::string target;
  handler.addOption(Option(0, "target", Kind::kRequiredArgument, "", "size").recipient(target));
  handler.addOption(Option(0, "alias", Kind::kRequiredArgument, "", "size")
                        .setter([&handler](const std::string& value) {
                          // The inner parse() runs while the outer one is halfway through its
                          // words, so the positionals of the outer call must not be kept in state
                          // that the inner call resets.
                          handler.parse({"--target", value});
                        }));
  EXPECT_EQ(handler.parse({"--alias=5", "m"}), Strings{"m"});
  EXPECT_EQ(target, "5");
}

TEST(OptionsHandlerSubcommands, SelectOneThenCollectPositionals) {
  OptionsHandler handler;
  std::vector<std::string> actions;
  std::string level;
  handler.addSubcommand(
      OptionsHandler::Subcommand("show")
          .description("show things")
          .setter([&actions] { actions.push_back("show"); })
          .addOption(
              Option(0, "level", Kind::kRequiredArgument, "lvl", "n", "7").recipient(level)));
  handler.addSubcommand(OptionsHandler::Subcommand("go").description("go away").setter(
      [&actions] { actions.push_back("go"); }));

  // Until a subcommand is chosen, the help lists the subcommands, padded to the longest name, and
  // none of their options.
  EXPECT_EQ(handler.printHelp(false),
            "subcommands:\n  show show things\n  go   go away\n\noptions:");
  EXPECT_EQ(level, "");  // defaults of subcommand options are never applied
  try {
    // Parsing a copy leaves the original without a selected subcommand for the later checks. The
    // setters in the copy still refer to the same actions and level.
    OptionsHandler copy = handler;
    copy.parse({"stop"});
    ADD_FAILURE();
  } catch (const OptionsHandlerException& e) {
    EXPECT_STREQ(e.what(),
                 "Expected a subcommand, but got a positional argument 'stop' which does not "
                 "match any subcommand.");
  }
  // The options of a subcommand become known only when it is selected, so "--level" ahead of
  // "show" is not recognized.
  EXPECT_THROW(OptionsHandler(handler).parse({"--level=3", "show"}), OptionsHandlerException);

  // Only the first positional selects; the later "go" is an ordinary word although a subcommand
  // has that name.
  EXPECT_EQ(handler.parse({"show", "--level=3", "a", "go"}), (Strings{"a", "go"}));
  EXPECT_EQ(handler.subcommand(), "show");
  EXPECT_EQ(actions, Strings{"show"});
  EXPECT_EQ(level, "3");
  // After the selection the help shows the subcommand's own options, including a default that was
  // never applied.
  EXPECT_EQ(handler.printHelp(false), "\n      --level=n  lvl (default: 7)");
}

TEST(OptionsHandlerSubcommandsDeathTest, SelectingOneWithoutAnActionAborts) {
  OptionsHandler handler;
  handler.addSubcommand(OptionsHandler::Subcommand("idle"));
  // The statement runs in a child process, so the abort does not end the test program. Selecting
  // is what fails here; registering a subcommand without an action passes.
  EXPECT_DEATH(handler.parse({"idle"}), "options_handler\\.cpp:[0-9]+ assertion failed: setter_");
}

}  // namespace
}  // namespace lyr
