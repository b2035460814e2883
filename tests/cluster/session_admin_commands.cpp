/*
 * Turns an admin command, already split into words, into a call on the TestCluster and a one-line
 * answer. The dispatcher compares the first word with the known names, checks the number of
 * arguments before it reads them, and parses numbers against an upper bound. Commands that only
 * change something fall through to the shared "ok" at the end, while the query commands and the
 * sharing notice return their own text. An unknown name gives nullopt, which a caller can tell
 * from a known command with bad arguments, since that throws.
 */
#include "tests/cluster/session_admin_commands.h"

#include <stdexcept>

#include "tests/cluster/admin_arguments.h"
#include "tests/cluster/lock_server_messages.h"

namespace lyr::test {

const char* const kSessionAdminHelp =
    "  session-lifetime <ms>          how long a session outlives its connections\n"
    "  end-session <id>               end a session as if its lifetime had run out\n"
    "  notice-version <0-3>           version of the change notices pushed\n"
    "  lock-confirmation <0|1|2>      confirmation mode of mandatory-lock announcements\n"
    "  locks                          ok <inode>:<session>:<start>-<end>:<flags>...\n"
    "  lock-mismatches                ok, or error with what lock reports said otherwise\n"
    "  sharing-errors <session> <inode>:<status>...\n"
    "                                 push a notice that sharing restrictions were dropped\n"
    "  qos-limits <flags> [<group>...] bandwidth configuration, pushed to every session\n"
    "  qos-budget <group> <bytes> [<bytes-per-second>]\n"
    "  qos-terms <validity-us> <window-us> <retry-delay-us>\n";

namespace {

// Each lock adds one field after a blank, so no locks gives a bare "ok". A lock of session 7 on
// inode 5 from 0 to 100 with flags 2 gives "ok 5:7:0-100:2".
std::string listLocks(TestCluster& cluster) {
  std::string result = "ok";
  for (const LockModel::HeldLock& held : cluster.core().locks.allLocks()) {
    result += " " + std::to_string(held.inode) + ":" + std::to_string(held.sessionId) + ":" +
              std::to_string(held.range.start) + "-" + std::to_string(held.range.end) + ":" +
              std::to_string(held.range.flags);
  }
  return result;
}

// The caller has checked that there are at least three words. Entries are parsed before the push,
// so a malformed one throws with nothing sent.
std::string pushSharingErrors(TestCluster& cluster, const std::vector<std::string>& words) {
  std::vector<std::pair<uint32_t, LyrStatus>> entries;
  for (size_t i = 2; i < words.size(); ++i) {
    // The split is at the first colon: "12:4" gives inode 12 and status 4.
    size_t colon = words[i].find(':');
    if (colon == std::string::npos) throw std::invalid_argument("entries are <inode>:<status>");
    entries.emplace_back(
        static_cast<uint32_t>(parseAdminNumber(words[i].substr(0, colon), UINT32_MAX)),
        static_cast<LyrStatus>(parseAdminNumber(words[i].substr(colon + 1), 255)));
  }
  cluster.push(static_cast<uint32_t>(parseAdminNumber(words[1], UINT32_MAX)),
               server::buildReservedInodesErrors(entries));
  return "ok";
}

}  // namespace

std::optional<std::string> runSessionAdminCommand(TestCluster& cluster,
                                                  const std::vector<std::string>& words) {
  // The caller must pass at least the command name; an empty list is not checked for.
  const std::string& command = words[0];
  if (command == "session-lifetime") {
    requireArguments(words, 1, 1);
    // The cap is one day in milliseconds: 24 * 60 * 60 * 1000.
    cluster.setSessionLifetime(std::chrono::milliseconds(parseAdminNumber(words[1], 86'400'000)));
  } else if (command == "end-session") {
    requireArguments(words, 1, 1);
    cluster.endSession(static_cast<uint32_t>(parseAdminNumber(words[1], UINT32_MAX)));
  } else if (command == "notice-version") {
    requireArguments(words, 1, 1);
    cluster.setChangeNoticeVersion(static_cast<uint32_t>(parseAdminNumber(words[1], 3)));
  } else if (command == "lock-confirmation") {
    requireArguments(words, 1, 1);
    cluster.setMandatoryLockConfirmationMode(
        static_cast<ConfirmationMode>(parseAdminNumber(words[1], 2)));
  } else if (command == "locks") {
    requireArguments(words, 0, 0);
    return listLocks(cluster);
  } else if (command == "lock-mismatches") {
    requireArguments(words, 0, 0);
    std::string result;
    // Two mismatches a and b answer "error a; b"; the separator is left out while the result is
    // still empty.
    for (const std::string& line : cluster.lockReportMismatches()) result += (result.empty() ? "" : "; ") + line;
    return result.empty() ? "ok" : "error " + result;
  } else if (command == "sharing-errors") {
    // The size includes the command itself, so this asks for a session and at least one entry.
    if (words.size() < 3) throw std::invalid_argument("wrong number of arguments for " + command);
    return pushSharingErrors(cluster, words);
  } else if (command == "qos-limits") {
    if (words.size() < 2) throw std::invalid_argument("wrong number of arguments for " + command);
    // The size check above keeps begin() + 2 valid; with flags alone it equals end() and the group
    // list is empty.
    cluster.setBandwidthLimits(parseAdminNumber(words[1], UINT64_MAX),
                               std::vector<std::string>(words.begin() + 2, words.end()));
  } else if (command == "qos-budget") {
    requireArguments(words, 2, 3);
    // Four words mean that the optional rate was given; without it 0 is passed.
    cluster.setBandwidthBudget(words[1], parseAdminNumber(words[2], UINT64_MAX),
                               words.size() == 4 ? parseAdminNumber(words[3], UINT64_MAX) : 0);
  } else if (command == "qos-terms") {
    requireArguments(words, 3, 3);
    // The braces fill the terms by position, so the order must stay that of the help text.
    cluster.setBandwidthGrantTerms({parseAdminNumber(words[1], UINT64_MAX),
                                    parseAdminNumber(words[2], UINT64_MAX),
                                    parseAdminNumber(words[3], UINT64_MAX)});
  } else {
    return std::nullopt;
  }
  return "ok";
}

}  // namespace lyr::test
