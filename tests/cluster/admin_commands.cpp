/*
 * Turns one line of text into a call on the test cluster and its outcome into a one-line reply.
 * runAdminCommand splits the line into words and run picks the branch by the first word; helpers
 * parse hex bytes, versions and fault rules, and commands unknown here are offered to the chunk
 * and session tables. Bad input is reported by throwing, and runAdminCommand turns the exception's
 * text into an "error" reply.
 */
#include "tests/cluster/admin_commands.h"

#include <sstream>
#include <stdexcept>
#include <vector>

#include "tests/cluster/admin_arguments.h"
#include "tests/cluster/chunk_admin_commands.h"
#include "tests/cluster/session_admin_commands.h"

namespace lyr::test {

const char* const kAdminHelp =
    "  promote <i>                    make shadow i the master\n"
    "  demote                         the master steps down\n"
    "  push-topology [<epoch>]        push the topology (a new epoch unless given)\n"
    "  restart-master [keep-sessions] drop the master's connections (and its sessions)\n"
    "  chunk-size-bits <n>            chunk size of 2^n bytes, n in 0..255\n"
    "  version <component> <x.y.z>    version of advertiser, master, shadow<i> or server<i>\n"
    "  push <session> <hex>           send a packet to the session's master connection\n"
    "  fault <component> <type|any> <kind> [<status or delay-ms>] [uses <n>]\n"
    "                                 kinds: delay stall drop drop-reply silence error status refuse\n"
    "                                 malformed; answers ok <id>\n"
    "  script <component> <type> <hex> [uses <n>] [raw]\n"
    "                                 answer with these bytes (raw: keep their message id)\n"
    "  clear-fault <id> | clear-faults\n"
    "  sessions                       ids of the registered sessions\n"
    "  packets <session>              types of the packets the session sent, in order\n";

namespace {

// Two digits make one byte, so "04d3" gives 0x04 and 0xd3; an empty string would give no bytes.
std::vector<uint8_t> parseHex(const std::string& text) {
  if (text.size() % 2 != 0) throw std::invalid_argument("odd number of hex digits");
  std::vector<uint8_t> bytes;
  for (size_t i = 0; i < text.size(); i += 2) {
    size_t used = 0;
    unsigned value = static_cast<unsigned>(std::stoul(text.substr(i, 2), &used, 16));
    // Parsing stops at the first character that is not a hex digit: "0g" uses only one of its two
    // characters and is refused here.
    if (used != 2) throw std::invalid_argument("bad hex digits: " + text.substr(i, 2));
    bytes.push_back(static_cast<uint8_t>(value));
  }
  return bytes;
}

// "5.11.0" becomes {5, 11, 0}, while "5.13" has two parts and is refused. The limits passed below
// match the field widths, so the casts cannot truncate.
LyrVersion parseVersion(const std::string& text) {
  std::vector<std::string> parts;
  std::stringstream stream(text);
  for (std::string part; std::getline(stream, part, '.');) parts.push_back(part);
  if (parts.size() != 3) throw std::invalid_argument("bad version: " + text);
  return LyrVersion{static_cast<uint16_t>(parseAdminNumber(parts[0], 65535)),
                    static_cast<uint8_t>(parseAdminNumber(parts[1], 255)),
                    static_cast<uint8_t>(parseAdminNumber(parts[2], 255))};
}

// Reads "uses <n>" at words[i] when present; returns -1 otherwise.
int parseUses(const std::vector<std::string>& words, size_t& i) {
  // Advances i past both words only when a number follows. A lone "uses" at the end stays
  // unconsumed, and the callers then refuse it as an unexpected argument.
  if (i + 1 < words.size() && words[i] == "uses") {
    int uses = static_cast<int>(parseAdminNumber(words[i + 1], 1000000));
    i += 2;
    return uses;
  }
  return -1;
}

// The index i walks over the optional words, and the rule is added only if it ends exactly at the
// end. For "fault master 4005 error 57 uses 1", i goes from 4 to 5 after the status and to 7, the
// word count, after the uses.
std::string addFault(TestCluster& cluster, const std::vector<std::string>& words) {
  requireArguments(words, 3, 6);
  FaultRule rule;
  rule.component = words[1];
  // For "any" the rule's type keeps its default value.
  if (words[2] != "any") rule.type = static_cast<uint32_t>(parseAdminNumber(words[2], UINT32_MAX));
  rule.kind = parseFaultKind(words[3]);
  // A script rule needs reply bytes, which this syntax has no place for.
  if (rule.kind == FaultKind::kScript) throw std::invalid_argument("use the script command");
  size_t i = 4;
  if (i < words.size() && words[i] != "uses") {
    uint64_t value = parseAdminNumber(words[i++], UINT32_MAX);
    // The kind decides what the number means: 300 is a valid delay in milliseconds but is refused
    // as a status.
    if (rule.kind == FaultKind::kDelay) {
      rule.delay = std::chrono::milliseconds(value);
    } else {
      if (value > 255) throw std::invalid_argument("a status is one byte");
      rule.status = static_cast<LyrStatus>(value);
    }
  }
  rule.uses = parseUses(words, i);
  if (i != words.size()) throw std::invalid_argument("unexpected argument: " + words[i]);
  return "ok " + std::to_string(cluster.faults().add(rule));
}

// The order of the optional words is fixed: "uses 2 raw" is accepted, whereas in "raw uses 2" the
// word "uses" is left over and refused.
std::string addScript(TestCluster& cluster, const std::vector<std::string>& words) {
  requireArguments(words, 3, 6);
  uint32_t type = static_cast<uint32_t>(parseAdminNumber(words[2], UINT32_MAX));
  std::vector<uint8_t> bytes = parseHex(words[3]);
  size_t i = 4;
  int uses = parseUses(words, i);
  bool raw = false;
  if (i < words.size() && words[i] == "raw") {
    raw = true;
    ++i;
  }
  if (i != words.size()) throw std::invalid_argument("unexpected argument: " + words[i]);
  return "ok " + std::to_string(cluster.script(type, std::move(bytes), uses, !raw, words[1]));
}

// Needs at least one word, which runAdminCommand ensures. Branches without a result of their own
// fall through to the final "ok"; arguments are checked before the cluster is called, so a
// malformed command changes nothing.
std::string run(TestCluster& cluster, const std::vector<std::string>& words) {
  const std::string& command = words[0];
  // A reply is a single line, so the multi-line kAdminHelp is not part of it.
  if (command == "help") return "ok";
  if (command == "promote") {
    requireArguments(words, 1, 1);
    cluster.promoteShadow(static_cast<int>(parseAdminNumber(words[1], 1000)));
  } else if (command == "demote") {
    requireArguments(words, 0, 0);
    cluster.demoteMaster();
  } else if (command == "push-topology") {
    requireArguments(words, 0, 1);
    if (words.size() == 2) {
      cluster.pushTopology(parseAdminNumber(words[1], UINT64_MAX));
    } else {
      cluster.pushTopology();
    }
  } else if (command == "restart-master") {
    requireArguments(words, 0, 1);
    if (words.size() == 2 && words[1] != "keep-sessions") {
      throw std::invalid_argument("unexpected argument: " + words[1]);
    }
    // Any second word other than "keep-sessions" was refused above, so the word count alone now
    // tells whether to keep them.
    cluster.restartMaster(words.size() == 2);
  } else if (command == "chunk-size-bits") {
    requireArguments(words, 1, 1);
    cluster.setChunkSizeBits(static_cast<uint8_t>(parseAdminNumber(words[1], 255)));
  } else if (command == "version") {
    requireArguments(words, 2, 2);
    cluster.setVersion(words[1], parseVersion(words[2]));
  } else if (command == "push") {
    requireArguments(words, 2, 2);
    std::vector<uint8_t> bytes = parseHex(words[2]);
    cluster.push(static_cast<uint32_t>(parseAdminNumber(words[1], UINT32_MAX)),
                 NetworkPacket(std::move(bytes)));
  } else if (command == "fault") {
    return addFault(cluster, words);
  } else if (command == "script") {
    return addScript(cluster, words);
  } else if (command == "clear-fault") {
    requireArguments(words, 1, 1);
    cluster.faults().remove(parseAdminNumber(words[1], UINT64_MAX));
  } else if (command == "clear-faults") {
    requireArguments(words, 0, 0);
    cluster.faults().clear();
  } else if (command == "sessions") {
    requireArguments(words, 0, 0);
    std::string result = "ok";
    for (const ClientSession& session : cluster.sessions()) {
      // Sessions that have not registered are left out, so "ok" alone means that none has.
      if (session.registered) result += " " + std::to_string(session.id);
    }
    return result;
  } else if (command == "packets") {
    requireArguments(words, 1, 1);
    std::string result = "ok";
    auto id = static_cast<uint32_t>(parseAdminNumber(words[1], UINT32_MAX));
    for (const LoggedPacket& packet : cluster.packets().forSession(id)) {
      result += " " + std::to_string(packet.type);
    }
    return result;
  } else if (auto reply = runChunkAdminCommand(cluster, words)) {
    return *reply;
  } else if (auto reply = runSessionAdminCommand(cluster, words)) {
    return *reply;
  } else {
    throw std::invalid_argument("unknown command: " + command);
  }
  return "ok";
}

}  // namespace

std::string runAdminCommand(TestCluster& cluster, const std::string& line) noexcept {
  try {
    std::vector<std::string> words;
    std::stringstream stream(line);
    // Extraction skips any run of whitespace, so a blank line yields no words and is answered
    // before run reads words[0].
    for (std::string word; stream >> word;) words.push_back(word);
    if (words.empty()) return "error empty command";
    return run(cluster, words);
  } catch (const std::exception& e) {
    return std::string("error ") + e.what();
  }
}

}  // namespace lyr::test
