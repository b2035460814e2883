// The request table of the cluster's metadata servers: one handler per request type. A handler
// gets the connection's ServerSession and the whole request packet and returns the packets to
// send back, in order (none for a one-way message). What it throws is logged and answered with
// matoan::error (4012), status 22, when the request carries a message id; the connection goes
// on. Faults and scripted replies are applied before the table is consulted.
//
// Adding handlers: write `void addXxxHandlers(MasterDispatch&)` in its own file (the way
// session_handlers.cpp does), have it call add() for each type, and call it from
// addAllMasterHandlers() in master_handlers.cpp. A handler reads the request with its server
// codec, takes `session.core().state.mutex` only while it touches the shared MasterState, and
// builds its replies after releasing it.
//
// Filled before the servers start, read-only afterwards: find() needs no lock.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <vector>

#include "protocol/packet.h"

namespace lyr::test {

class ServerSession;

using MasterHandler =
    std::function<std::vector<NetworkPacket>(ServerSession& session, const NetworkPacket& request)>;

// Where a request type is served.
enum ServedOn : unsigned {
  kOnAdvertiser = 1,  // the topology advertiser's listener
  kOnMaster = 2,      // the server holding the master role
  kOnShadow = 4,      // every other metadata server
  kOnAnyServer = kOnMaster | kOnShadow,
  kEverywhere = kOnAdvertiser | kOnMaster | kOnShadow,
};

class MasterDispatch {
 public:
  struct Entry {
    MasterHandler handler;
    unsigned servedOn = kOnMaster;
  };

  // Installs or replaces the handler of `type`.
  void add(uint32_t type, unsigned servedOn, MasterHandler handler);
  const Entry* find(uint32_t type) const;

 private:
  std::map<uint32_t, Entry> entries_;
};

// Every handler family of the cluster.
void addAllMasterHandlers(MasterDispatch& dispatch);

}  // namespace lyr::test
