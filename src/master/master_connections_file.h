// MasterConnectionsFile: the control file that lists every connection record of the master
// connection (metadata servers, then the topology advertiser) as a text table. FUSE worker
// threads read it; the base's mutex is taken before the connection's mutex. The connection
// must outlive the file. Throws nothing of its own.
#pragma once

#include <string>

#include "core/special_file.h"
#include "master/master_connection.h"

namespace lyr {

class MasterConnectionsFile : public CachedReadSpecialFile {
 public:
  explicit MasterConnectionsFile(MasterConnection& connection) : connection_(&connection) {}

  std::string generateContent() override;

 private:
  MasterConnection* connection_;
};

}  // namespace lyr
