#include "tests/cluster/session_admin_commands.h"

#include <stdexcept>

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

uint64_t number(const std::string& text, uint64_t max) {
  size_t used = 0;
  unsigned long long value = 0;
  try {
    value = std::stoull(text, &used, 10);
  } catch (const std::exception&) {
    used = 0;
  }
  if (used == 0 || used != text.size() || text[0] == '-' || value > max) {
    throw std::invalid_argument("bad number: " + text);
  }
  return value;
}

void arguments(const std::vector<std::string>& words, size_t min, size_t max) {
  if (words.size() < min + 1 || words.size() > max + 1) {
    throw std::invalid_argument("wrong number of arguments for " + words[0]);
  }
}

std::string listLocks(TestCluster& cluster) {
  std::string result = "ok";
  for (const LockModel::HeldLock& held : cluster.core().locks.allLocks()) {
    result += " " + std::to_string(held.inode) + ":" + std::to_string(held.sessionId) + ":" +
              std::to_string(held.range.start) + "-" + std::to_string(held.range.end) + ":" +
              std::to_string(held.range.flags);
  }
  return result;
}

std::string pushSharingErrors(TestCluster& cluster, const std::vector<std::string>& words) {
  std::vector<std::pair<uint32_t, LyrStatus>> entries;
  for (size_t i = 2; i < words.size(); ++i) {
    size_t colon = words[i].find(':');
    if (colon == std::string::npos) throw std::invalid_argument("entries are <inode>:<status>");
    entries.emplace_back(static_cast<uint32_t>(number(words[i].substr(0, colon), UINT32_MAX)),
                         static_cast<LyrStatus>(number(words[i].substr(colon + 1), 255)));
  }
  cluster.push(static_cast<uint32_t>(number(words[1], UINT32_MAX)),
               server::buildReservedInodesErrors(entries));
  return "ok";
}

}  // namespace

std::optional<std::string> runSessionAdminCommand(TestCluster& cluster,
                                                  const std::vector<std::string>& words) {
  const std::string& command = words[0];
  if (command == "session-lifetime") {
    arguments(words, 1, 1);
    cluster.setSessionLifetime(std::chrono::milliseconds(number(words[1], 86'400'000)));
  } else if (command == "end-session") {
    arguments(words, 1, 1);
    cluster.endSession(static_cast<uint32_t>(number(words[1], UINT32_MAX)));
  } else if (command == "notice-version") {
    arguments(words, 1, 1);
    cluster.setChangeNoticeVersion(static_cast<uint32_t>(number(words[1], 3)));
  } else if (command == "lock-confirmation") {
    arguments(words, 1, 1);
    cluster.setMandatoryLockConfirmationMode(static_cast<ConfirmationMode>(number(words[1], 2)));
  } else if (command == "locks") {
    arguments(words, 0, 0);
    return listLocks(cluster);
  } else if (command == "lock-mismatches") {
    arguments(words, 0, 0);
    std::string result;
    for (const std::string& line : cluster.lockReportMismatches()) result += (result.empty() ? "" : "; ") + line;
    return result.empty() ? "ok" : "error " + result;
  } else if (command == "sharing-errors") {
    if (words.size() < 3) throw std::invalid_argument("wrong number of arguments for " + command);
    return pushSharingErrors(cluster, words);
  } else if (command == "qos-limits") {
    if (words.size() < 2) throw std::invalid_argument("wrong number of arguments for " + command);
    cluster.setBandwidthLimits(number(words[1], UINT64_MAX),
                               std::vector<std::string>(words.begin() + 2, words.end()));
  } else if (command == "qos-budget") {
    arguments(words, 2, 3);
    cluster.setBandwidthBudget(words[1], number(words[2], UINT64_MAX),
                               words.size() == 4 ? number(words[3], UINT64_MAX) : 0);
  } else if (command == "qos-terms") {
    arguments(words, 3, 3);
    cluster.setBandwidthGrantTerms({number(words[1], UINT64_MAX), number(words[2], UINT64_MAX),
                                    number(words[3], UINT64_MAX)});
  } else {
    return std::nullopt;
  }
  return "ok";
}

}  // namespace lyr::test
