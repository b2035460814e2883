/*
 * Exercises the in-memory special files through the descriptors that open() returns: generated
 * listings that are read, command files that are written, and files that do both. A listing's text
 * belongs to the file and is shared by its descriptors. It is produced on first use and again
 * after one second, after a descriptor's release or after a successful command. The small
 * subclasses below count generations and record commands, so the tests can tell a cached answer
 * from a new one.
 */
#include "core/special_file.h"

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/exception.h"
#include "tests/support/fake_clock.h"

namespace lyr {
namespace {

// A listing whose text the test sets; counts how often it is produced.
class Listing : public CachedReadSpecialFile {
 public:
  explicit Listing(Clock& clock = defaultClock()) : CachedReadSpecialFile(clock) {}
  std::string generateContent() override {
    // Counted before the possible throw, so a failed attempt uses up a number too: after one
    // failure the next text is "v2".
    ++generated;
    if (failNext) {
      failNext = false;
      throw std::runtime_error("listing failed");
    }
    return text + std::to_string(generated);
  }
  std::string text = "v";
  int generated = 0;
  bool failNext = false;
};

// A command file that accepts "stop" and records what it was handed.
class Commands : public WritableSpecialFile {
 public:
  bool handleCommand(const std::string& command) override {
    received.push_back(command);
    if (command == "boom") {
      throw std::runtime_error("command failed");
    }
    // A false return makes the write throw. The empty command and " keep" are accepted so that the
    // trimming cases get through.
    return command == "stop" || command.empty() || command == " keep";
  }
  std::vector<std::string> received;
};

// A listing that takes "set <text>" commands.
class Settings : public RwSpecialFile {
 public:
  std::string generateContent() override {
    ++generated;
    return value;
  }
  bool handleCommand(const std::string& command) override {
    // Searching backwards from position 0 can match at the very start only, which makes this a
    // prefix test. The four characters of "set " are then cut off.
    if (command.rfind("set ", 0) != 0) {
      return false;
    }
    value = command.substr(4);
    return true;
  }
  std::string value = "initial";
  int generated = 0;
};

// Overrides nothing, so it shows the base class's own answers.
class PlainFile : public StatelessIoSpecialFile {};

// Does a single read and cuts the buffer to the returned count. The '#' filling exposes a read
// that reports more bytes than it stored.
std::string readAll(SpecialFile::Descriptor& descriptor, uint64_t offset, uint64_t size) {
  std::string buffer(size, '#');
  buffer.resize(descriptor.read(buffer.data(), offset, size));
  return buffer;
}

// Expects a LyrError with this status and no details. Another exception type is not caught here
// and fails the test.
void expectLyrError(const std::function<void()>& operation, LyrStatus status) {
  try {
    operation();
    ADD_FAILURE() << "no exception";
  } catch (const LyrError& e) {
    EXPECT_EQ(e.status(), status);
    EXPECT_EQ(e.details(), "");
  }
}

TEST(SpecialFileTest, AttributesOfEveryKind) {
  PlainFile plain;
  Commands commands;
  Listing listing;
  Settings settings;
  struct Case {
    const char* name;
    SpecialFile& file;
    uint16_t mode;
    uint64_t length;
  };
  // The length is that of the produced text, so getattr() has to generate it: "v" plus the counter
  // 1 is 2 bytes, "initial" is 7. Files without a text report 0.
  const std::vector<Case> cases = {
      {"stateless", plain, 0444, 0},
      {"command file", commands, 0666, 0},
      {"listing", listing, 0444, 2},  // "v1"
      {"listing with commands", settings, 0666, 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const FileAttributes attributes = c.file.getattr();
    FileAttributes expected;
    expected.type = 'f';
    expected.mode = c.mode;
    expected.nlink = 1;
    expected.length = c.length;
    EXPECT_EQ(attributes, expected);  // uid, gid, times and flags stay 0
  }
}

TEST(SpecialFileTest, ReadsComeFromOneProducedText) {
  Listing listing;
  listing.text = std::string(99, 'x');  // with the counter: a 100-byte text
  auto descriptor = listing.open();
  const std::string first = readAll(*descriptor, 0, 64);
  EXPECT_EQ(first.size(), 64u);
  const std::string second = readAll(*descriptor, 64, 64);
  // The 100-byte text has x at 0 to 98 and the counter at 99, so a read from 64 returns 35 x's and
  // "1", short of the 64 requested.
  EXPECT_EQ(second, std::string(35, 'x') + "1");
  EXPECT_EQ(listing.generated, 1);
  EXPECT_EQ(readAll(*descriptor, 100, 10), "");  // at the end
  EXPECT_EQ(readAll(*descriptor, 500, 10), "");  // beyond it
  EXPECT_EQ(readAll(*descriptor, 0, 0), "");
  EXPECT_EQ(listing.getattr().length, 100u);
  EXPECT_EQ(listing.generated, 1);
}

TEST(SpecialFileTest, ReleaseOfOneDescriptorRefreshesTheOthers) {
  Listing listing;
  auto reader = listing.open();
  auto other = listing.open();
  EXPECT_EQ(readAll(*reader, 0, 10), "v1");
  EXPECT_EQ(readAll(*reader, 0, 10), "v1");
  other.reset();  // release
  EXPECT_EQ(readAll(*reader, 0, 10), "v2");
}

TEST(SpecialFileTest, TextIsProducedAgainAfterOneSecond) {
  test::FakeClock clock;
  Listing listing(clock);
  auto descriptor = listing.open();
  EXPECT_EQ(readAll(*descriptor, 0, 10), "v1");
  // One microsecond short of the limit the text is still cached; at exactly one second it has
  // expired.
  clock.advance(std::chrono::microseconds(999'999));
  EXPECT_EQ(readAll(*descriptor, 0, 10), "v1");
  clock.advance(std::chrono::microseconds(1));
  EXPECT_EQ(readAll(*descriptor, 0, 10), "v2");
}

// An empty text is indistinguishable from an empty cache, so the two reads and the getattr() each
// call the generator: three times in all.
TEST(SpecialFileTest, EmptyTextIsProducedAtEveryAccess) {
  class EmptyListing : public CachedReadSpecialFile {
   public:
    std::string generateContent() override {
      ++generated;
      return "";
    }
    int generated = 0;
  } listing;
  auto descriptor = listing.open();
  EXPECT_EQ(readAll(*descriptor, 0, 10), "");
  EXPECT_EQ(listing.getattr().length, 0u);
  EXPECT_EQ(readAll(*descriptor, 0, 10), "");
  EXPECT_EQ(listing.generated, 3);
}

TEST(SpecialFileTest, FailingGeneratorLeavesTheCacheAsItWas) {
  test::FakeClock clock;
  Listing listing(clock);
  auto descriptor = listing.open();
  listing.failNext = true;
  EXPECT_THROW(readAll(*descriptor, 0, 10), std::runtime_error);
  EXPECT_EQ(readAll(*descriptor, 0, 10), "v2");  // still empty, so produced now
  // Stays armed through the cached read, since the generator is not run. After the second has
  // passed, getattr() makes attempt 3, which throws, and the last read makes attempt 4, hence
  // "v4".
  listing.failNext = true;
  EXPECT_EQ(readAll(*descriptor, 0, 10), "v2");  // cached: the generator is not called
  clock.advance(std::chrono::seconds(1));
  EXPECT_THROW(listing.getattr(), std::runtime_error);
  EXPECT_EQ(readAll(*descriptor, 0, 10), "v4");  // the lock was released; the next try works
}

TEST(SpecialFileTest, CommandsAreTrimmedOfTrailingWhitespaceOnly) {
  Commands commands;
  auto descriptor = commands.open();
  struct Case {
    std::string written;
    std::string handed;
  };
  const std::vector<Case> cases = {
      {"stop\n", "stop"},
      {"stop \t\r\n\v", "stop"},
      {"  \r\n", ""},
      {" keep\n", " keep"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.written);
    commands.received.clear();
    // The count returned includes the trimmed whitespace, so the caller sees a complete write:
    // "stop\n" gives 5 although 4 characters are handed on.
    EXPECT_EQ(descriptor->write(c.written.data(), 0, c.written.size()), c.written.size());
    EXPECT_EQ(commands.received, std::vector<std::string>{c.handed});
  }
}

TEST(SpecialFileTest, RejectedCommandsAndWrongOffsets) {
  Commands commands;
  auto descriptor = commands.open();
  const std::string text = "sto p\n";
  try {
    descriptor->write(text.data(), 0, text.size());
    ADD_FAILURE() << "no exception";
  } catch (const Exception& e) {
    EXPECT_EQ(std::string(e.what()), "special file: could not parse 'sto p'");
    EXPECT_EQ(e.status(), LyrStatus::kIoError);
  }
  // The explicit length keeps the NUL inside the string. The check uses message() because what(),
  // read as a C string, would end at that NUL.
  const std::string withNul("a\0b\n", 4);
  try {
    descriptor->write(withNul.data(), 0, withNul.size());
    ADD_FAILURE() << "no exception";
  } catch (const Exception& e) {
    EXPECT_EQ(e.message(), "special file: could not parse '" + withNul.substr(0, 3) + "'");
  }
  commands.received.clear();
  // The command itself would be accepted, so the offset alone is refused, and before
  // handleCommand() sees anything.
  expectLyrError([&] { descriptor->write("stop", 1, 4); }, LyrStatus::kInvalidArgument);
  EXPECT_TRUE(commands.received.empty());

  // Without its own handleCommand() a command file refuses even "stop".
  class DefaultCommands : public WritableSpecialFile {} defaults;
  EXPECT_THROW(defaults.open()->write("stop", 0, 4), Exception);
}

TEST(SpecialFileTest, UnsupportedOperations) {
  char buffer[4];
  PlainFile plain;
  Commands commands;
  Listing listing;
  // The plain file supports neither direction, the command file cannot be read and the listing
  // cannot be written.
  expectLyrError([&] { plain.open()->read(buffer, 0, 4); }, LyrStatus::kOperationNotSupported);
  expectLyrError([&] { plain.open()->write("x", 0, 1); }, LyrStatus::kOperationNotSupported);
  expectLyrError([&] { commands.open()->read(buffer, 0, 4); }, LyrStatus::kOperationNotSupported);
  expectLyrError([&] { listing.open()->write("x", 0, 1); }, LyrStatus::kOperationNotSupported);
}

TEST(SpecialFileTest, SuccessfulCommandRefreshesAListing) {
  Settings settings;
  auto descriptor = settings.open();
  EXPECT_EQ(readAll(*descriptor, 0, 20), "initial");
  const std::string command = "set next\n";
  EXPECT_EQ(descriptor->write(command.data(), 0, command.size()), command.size());
  EXPECT_EQ(readAll(*descriptor, 0, 20), "next");  // within 1 s, produced again
  EXPECT_EQ(settings.generated, 2);

  // "bad" lacks the "set " prefix, so handleCommand() returns false and the write throws. The
  // count staying at 2 shows that the cached text was kept.
  EXPECT_THROW(descriptor->write("bad", 0, 3), Exception);
  EXPECT_EQ(readAll(*descriptor, 0, 20), "next");  // a failed command keeps the text
  EXPECT_EQ(settings.generated, 2);
}

TEST(SpecialFileTest, ConcurrentReadersShareOneText) {
  Listing listing;
  listing.text = std::string(4000, 'z');
  std::vector<std::thread> threads;
  // Each thread adds to its own element, so no lock is needed; the results are checked after the
  // joins.
  std::vector<int> bad(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      auto descriptor = listing.open();
      for (int i = 0; i < 200; ++i) {
        // Offset 3990 leaves the last 10 z's and the counter, at least 11 bytes. The counter's
        // value is not checked, because a thread that finishes releases its descriptor and so
        // causes a new text while others still read.
        const std::string piece = readAll(*descriptor, 3990, 100);
        bad[t] += piece.size() < 11 || piece.substr(0, 10) != std::string(10, 'z');
      }
    });
  }
  for (auto& thread : threads) {
    thread.join();
  }
  EXPECT_EQ(bad, std::vector<int>(4, 0));
}

}  // namespace
}  // namespace lyr
