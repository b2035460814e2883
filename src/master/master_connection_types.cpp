/*
 * Gives two enums their display names and implements the periodic packet. Both of its constructors
 * end in the same form: a plain generator is wrapped, so generate() deals with one generator type.
 */
#include "master/master_connection_types.h"

namespace lyr {

std::string connectionStateName(ConnectionState state) {
  switch (state) {
    case ConnectionState::kIdle:
      return "Idle";
    case ConnectionState::kConnecting:
      return "Connecting";
    case ConnectionState::kGivenUp:
      return "Given-Up";
    case ConnectionState::kConnected:
      return "Connected";
    case ConnectionState::kActive:
      return "Active";
    case ConnectionState::kError:
      return "Error";
    case ConnectionState::kDiscarded:
      return "Discarded";
  }
  return "";
}

std::string clusterMembershipName(ClusterMembership membership) {
  switch (membership) {
    case ClusterMembership::kInCluster:
      return "In-Cluster";
    case ClusterMembership::kOutOfCluster:
      return "Out-Of-Cluster";
    case ClusterMembership::kSuperseded:
      return "Superseded";
  }
  return "";
}

PeriodicPacket::PeriodicPacket(std::function<NetworkPacket(LyrVersion)> generator,
                               Targets targets, uint64_t periodUs, LyrVersion minimumVersion)
    : PeriodicPacket(
          Generator([generator = std::move(generator)](LyrVersion version) {
            // This wrapper never yields none, so a packet built from a plain generator restarts
            // its period on each successful generate().
            return std::optional<std::unique_ptr<NetworkPacket>>(
                std::make_unique<NetworkPacket>(generator(version)));
          }),
          targets, periodUs, minimumVersion) {}

PeriodicPacket::PeriodicPacket(Generator generator, Targets targets, uint64_t periodUs,
                               LyrVersion minimumVersion)
    : generator_(std::move(generator)),
      targets_(targets),
      periodUs_(periodUs),
      minimumVersion_(minimumVersion) {}

std::optional<NetworkPacket> PeriodicPacket::generate(LyrVersion serverVersion) {
  auto packet = generator_(serverVersion);
  // An empty optional and an optional holding a null pointer both mean nothing to send. Returning
  // before the reset keeps the packet due, so the next check can ask again.
  if (!packet || !*packet) {
    return std::nullopt;
  }
  // The next period counts from this moment, not from when the packet fell due: with a period of
  // 1000 us, one generated at 1300 is next due at 2300.
  timer_.reset();
  return std::move(**packet);
}

}  // namespace lyr
