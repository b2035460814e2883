/*
 * Runs the admin commands that start, disturb and inspect the chunk servers of the test cluster.
 * runChunkAdminCommand() chooses by the first word, does the short commands in place and hands the
 * longer ones to the helpers above it. Each command checks its argument count first, then parses
 * its words and acts on the objects in the cluster's core. Replies start with "ok", or with
 * "error" when a parity check finds disagreements; words that fit no form throw
 * std::invalid_argument.
 */
#include "tests/cluster/chunk_admin_commands.h"

#include <stdexcept>

#include "protocol/chunkserver_write_messages.h"
#include "tests/cluster/admin_arguments.h"

namespace lyr::test {

// Kept by hand beside the code: a command, option or reply field changed below has to be changed
// here too.
const char* const kChunkAdminHelp =
    "  chunkservers <n>               start n more chunk servers; answers ok <port>...\n"
    "  chunkserver <i> kill|restart|close-connections|hang|resume\n"
    "                                 hang: connections stay open, nothing is answered; the\n"
    "                                 master lists a hung server for 5 s, a killed one no more\n"
    "  chunkserver <i> refuse|never-accept on|off\n"
    "  chunkserver <i> slow <bytes-per-second> <delay-ms>\n"
    "  layout <inode|default> copies:<n>|ec:<k>+<m>\n"
    "                                 layout of new chunks of a file, or of the files in a directory\n"
    "  locations <inode|all> [reverse] [drop <part>]... [duplicate <part>]...\n"
    "                                 edit the locations readers get (parts: standard,\n"
    "                                 ec_stripe_<k>_data_<n>, ec_stripe_<k>_parity_<n>)\n"
    "  chunk-fault <kind> [server <i>] [chunk <id>] [part <part>] [block <n>] [delay-ms <n>]\n"
    "              [count <n>] [status <n>] [uses <n>]\n"
    "                                 kinds: delay-block stall-block close-after-blocks\n"
    "                                 wrong-chunk-id wrong-offset wrong-size wrong-crc-code\n"
    "                                 wrong-crc status-instead-of-data delay-status\n"
    "                                 stall-status error-status ack-delay ack-out-of-order\n"
    "                                 ack-unknown-id ack-error ack-error-late; answers ok <id>\n"
    "  clear-chunk-fault <id> | clear-chunk-faults\n"
    "  corrupt-block <server> <chunk> <part> <block> <byte>\n"
    "  verify-parity <chunk>          ok, or error with every disagreement\n"
    "  chunks <inode>                 ok <index>:<chunk id>:<version>:<layout>...\n"
    "  parts <inode> <index>          ok <part>@<server>... of that chunk, in layout order\n"
    "  chunk-counters <i>             connections, blocks sent and written, requests, CRC reports,\n"
    "                                 write inits, writeData requests and their data bytes\n";

namespace {

// Finds the part by building the name of each possible one and comparing, so exactly the spellings
// that toString() gives are accepted, with no second parser to keep in step. The cost is a walk
// over all stripe sizes, which is fine for typed commands.
ChunkPart parsePart(const std::string& text) {
  if (text == ChunkPart::standard().toString()) return ChunkPart::standard();
  for (uint32_t k = goal_limits::kMinDataParts; k <= goal_limits::kMaxDataParts; ++k) {
    for (uint32_t i = 0; i < k; ++i) {
      if (ChunkPart::erasureData(k, i).toString() == text) return ChunkPart::erasureData(k, i);
    }
    // Parity indexes run to the general limit, as the name holds only k and the index. A part that
    // the chunk's layout does not have can therefore still be parsed.
    for (uint32_t i = 0; i < goal_limits::kMaxParityParts; ++i) {
      if (ChunkPart::erasureParity(k, i).toString() == text) return ChunkPart::erasureParity(k, i);
    }
  }
  throw std::invalid_argument("bad chunk part: " + text);
}

std::string serverCommand(TestCluster& cluster, const std::vector<std::string>& words) {
  // The bounds count the words after the command: 2 to 4 arguments make words.size() 3 to 5. That
  // makes words[2] below valid to read.
  requireArguments(words, 2, 4);
  ChunkServer& server =
      cluster.core().chunkServers.server(static_cast<int>(parseAdminNumber(words[1], 100000)));
  const std::string& action = words[2];
  // The exact size is tested with each action, so surplus or absent arguments, as in "chunkserver
  // 0 kill now", end in the error below instead of being ignored.
  if (action == "kill" && words.size() == 3) {
    server.kill();
  } else if (action == "restart" && words.size() == 3) {
    server.restart();
  } else if (action == "close-connections" && words.size() == 3) {
    server.closeConnections();
  } else if (action == "hang" && words.size() == 3) {
    server.hang();
  } else if (action == "resume" && words.size() == 3) {
    server.resume();
  } else if (action == "refuse" && words.size() == 4) {
    server.setRefuseConnections(parseOnOff(words[3]));
  } else if (action == "never-accept" && words.size() == 4) {
    server.setNeverAccept(parseOnOff(words[3]));
  } else if (action == "slow" && words.size() == 5) {
    // The delay limit of 3600000 ms is one hour.
    server.setSlow(parseAdminNumber(words[3], UINT64_MAX),
                   std::chrono::milliseconds(parseAdminNumber(words[4], 3600000)));
  } else {
    throw std::invalid_argument("bad chunkserver command");
  }
  return "ok";
}

std::string locationsCommand(TestCluster& cluster, const std::vector<std::string>& words) {
  requireArguments(words, 1, 64);
  // "all" is passed on as inode 0, so typing 0 has the same meaning.
  uint32_t inode =
      words[1] == "all" ? 0 : static_cast<uint32_t>(parseAdminNumber(words[1], UINT32_MAX));
  // Built from this command's words alone; "locations 5" with nothing after it hands over a
  // default edit.
  LocationEdit edit;
  for (size_t i = 2; i < words.size(); ++i) {
    if (words[i] == "reverse") {
      edit.reverse = true;
    } else if (words[i] == "drop" && i + 1 < words.size()) {
      edit.drop.push_back(parsePart(words[++i]));
    } else if (words[i] == "duplicate" && i + 1 < words.size()) {
      edit.duplicate.push_back(parsePart(words[++i]));
    } else {
      throw std::invalid_argument("unexpected argument: " + words[i]);
    }
  }
  // Reached only when every word was understood, so a bad argument leaves the model's edit
  // untouched.
  cluster.core().chunkModel.setLocationEdit(inode, std::move(edit));
  return "ok";
}

std::string faultCommand(TestCluster& cluster, const std::vector<std::string>& words) {
  // 17 is the kind and eight pairs of key and value, 1 + 2 * 8, one pair for each key known below.
  requireArguments(words, 1, 17);
  // A key that is not given leaves its field at the default of ChunkFaultRule; one given twice
  // takes the last value.
  ChunkFaultRule rule;
  rule.kind = parseChunkFaultKind(words[1]);
  for (size_t i = 2; i < words.size(); i += 2) {
    // Needed before words[i + 1] is read: "chunk-fault wrong-crc block" has three words, so at i =
    // 2 there is no value.
    if (i + 1 >= words.size()) throw std::invalid_argument("no value for " + words[i]);
    const std::string& key = words[i];
    const std::string& value = words[i + 1];
    if (key == "server") {
      rule.server = static_cast<int>(parseAdminNumber(value, 100000));
    } else if (key == "chunk") {
      rule.chunkId = parseAdminNumber(value, UINT64_MAX);
    } else if (key == "part") {
      rule.part = parsePart(value);
    } else if (key == "block") {
      rule.block = static_cast<uint32_t>(parseAdminNumber(value, UINT32_MAX));
    } else if (key == "delay-ms") {
      rule.delay = std::chrono::milliseconds(parseAdminNumber(value, 3600000));
    } else if (key == "count") {
      rule.count = static_cast<uint32_t>(parseAdminNumber(value, UINT32_MAX));
    } else if (key == "status") {
      rule.status = static_cast<LyrStatus>(parseAdminNumber(value, 255));
    } else if (key == "uses") {
      rule.uses = static_cast<int>(parseAdminNumber(value, 1000000));
    } else {
      throw std::invalid_argument("unexpected argument: " + key);
    }
  }
  // The rule is added after all pairs are parsed, so a command that fails adds none. The number in
  // the reply is the id that clear-chunk-fault takes.
  return "ok " + std::to_string(cluster.core().chunkServers.faults().add(rule));
}

std::string countersCommand(TestCluster& cluster, const std::vector<std::string>& words) {
  requireArguments(words, 1, 1);
  // Held as a local object, so that every figure in the reply is taken from the same counters.
  ChunkServerCounters c =
      cluster.core()
          .chunkServers.server(static_cast<int>(parseAdminNumber(words[1], 100000)))
          .counters();
  // Worked out from the recorded requests, as the write figures are not read from counters of
  // their own. One writeInit and two writeData of 65536 and 1000 bytes give requests=3
  // write-inits=1 write-requests=2 write-bytes=66536.
  uint64_t writeInits = 0, writeRequests = 0, writeBytes = 0;
  for (const ChunkRequestRecord& request : c.requests) {
    writeInits += request.type == cltocs::writeInit::kType ? 1 : 0;
    if (request.type == cltocs::writeData::kType) {
      ++writeRequests;
      writeBytes += request.size;
    }
  }
  return "ok connections=" + std::to_string(c.connections) + " blocks-sent=" + std::to_string(c.blocksSent) +
         " blocks-written=" + std::to_string(c.blocksWritten) + " requests=" + std::to_string(c.requests.size()) +
         " crc-reports=" + std::to_string(c.crcReports.size()) + " write-inits=" +
         std::to_string(writeInits) + " write-requests=" + std::to_string(writeRequests) +
         " write-bytes=" + std::to_string(writeBytes);
}

}  // namespace

// An empty optional means that the first word is no command of this group, which differs from a
// command that was recognised but failed, as that throws or answers "error". An empty word list
// throws std::out_of_range from at().
std::optional<std::string> runChunkAdminCommand(TestCluster& cluster, const std::vector<std::string>& words) {
  const std::string& command = words.at(0);
  ChunkServers& servers = cluster.core().chunkServers;
  if (command == "chunkservers") {
    requireArguments(words, 1, 1);
    std::string result = "ok";
    // The number is parsed once, in the loop's initializer. Ports are listed in the order the
    // servers were added, and "chunkservers 0" answers a plain "ok".
    for (uint64_t n = parseAdminNumber(words[1], 1000); n > 0; --n) {
      result += " " + std::to_string(servers.address(servers.add()).port);
    }
    return result;
  }
  if (command == "chunkserver") return serverCommand(cluster, words);
  if (command == "layout") {
    requireArguments(words, 2, 2);
    // Parsed before the target is looked at, so that a layout that cannot be parsed changes
    // neither the default nor an inode.
    ChunkLayout layout = ChunkLayout::parse(words[2]);
    if (words[1] == "default") {
      cluster.core().chunkModel.setDefaultLayout(layout);
    } else {
      cluster.core().chunkModel.setLayout(
          static_cast<uint32_t>(parseAdminNumber(words[1], UINT32_MAX)), layout);
    }
    return "ok";
  }
  if (command == "locations") return locationsCommand(cluster, words);
  if (command == "chunk-fault") return faultCommand(cluster, words);
  if (command == "clear-chunk-fault") {
    requireArguments(words, 1, 1);
    servers.faults().remove(parseAdminNumber(words[1], UINT64_MAX));
    return "ok";
  }
  if (command == "clear-chunk-faults") {
    requireArguments(words, 0, 0);
    servers.faults().clear();
    return "ok";
  }
  if (command == "corrupt-block") {
    requireArguments(words, 5, 5);
    // The server is part of the key, so the damage is aimed at the part as that one server stores
    // it.
    ChunkPartKey key{static_cast<int>(parseAdminNumber(words[1], 100000)),
                     parseAdminNumber(words[2], UINT64_MAX), parsePart(words[3])};
    servers.store().corruptBlock(key, static_cast<uint32_t>(parseAdminNumber(words[4], UINT32_MAX)),
                                 static_cast<uint32_t>(parseAdminNumber(words[5], UINT32_MAX)));
    return "ok";
  }
  if (command == "verify-parity") {
    requireArguments(words, 1, 1);
    ParityCheck check = servers.verifyParity(parseAdminNumber(words[1], UINT64_MAX));
    if (check.ok()) return "ok";
    std::string text = "error";
    // text equals "error" only before the first problem is added, which picks the separator:
    // problems a and b give "error a; b".
    for (const std::string& problem : check.problems) text += (text == "error" ? " " : "; ") + problem;
    return text;
  }
  if (command == "chunks") {
    requireArguments(words, 1, 1);
    // An inode without chunks gives a plain "ok". Otherwise chunk 7 in version 1 at index 0 adds "
    // 0:7:1:" and then its layout.
    std::string result = "ok";
    for (const auto& [index, chunk] : cluster.core().chunkModel.chunksOf(
             static_cast<uint32_t>(parseAdminNumber(words[1], UINT32_MAX)))) {
      result += " " + std::to_string(index) + ":" + std::to_string(chunk.chunkId) + ":" +
                std::to_string(chunk.version) + ":" + chunk.layout.toString();
    }
    return result;
  }
  if (command == "parts") {
    requireArguments(words, 2, 2);
    auto chunk = cluster.core().chunkModel.chunk(static_cast<uint32_t>(parseAdminNumber(words[1], UINT32_MAX)),
                                                 static_cast<uint32_t>(parseAdminNumber(words[2], UINT32_MAX)));
    // The lookup can come back empty, and chunk-> below must not be used then.
    if (!chunk) throw std::invalid_argument("no such chunk");
    std::string result = "ok";
    std::vector<ChunkPart> parts = chunk->layout.parts();
    // Parts and servers are matched by position: chunk->servers needs an entry for each part, in
    // the order that layout.parts() gives them.
    for (size_t i = 0; i < parts.size(); ++i) {
      result += " " + parts[i].toString() + "@" + std::to_string(chunk->servers[i]);
    }
    return result;
  }
  if (command == "chunk-counters") return countersCommand(cluster, words);
  return std::nullopt;
}

}  // namespace lyr::test
