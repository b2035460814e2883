/*
 * Builds the connection table afresh on each call, one row per record view, and lets the
 * advertiser flag decide which cells are placeholders.
 */
#include "master/master_connections_file.h"

#include "core/text_table.h"
#include "master/printable_text.h"

namespace lyr {

std::string MasterConnectionsFile::generateContent() {
  TextTable table;
  table << "UUID" << "Address" << "Conn" << "Sess. ID" << "Role" << "Conn. status"
        << "Server status";
  table.endRow();
  for (const MasterConnection::RecordView& record : connection_->recordViews()) {
    // The UUID is escaped because a control character such as a newline in it would break the row.
    table << (record.advertiser ? std::string("-") : escapeControlCharacters(record.uuid))
          << record.address.toString() << (record.hasConnection ? "Yes" : "No")
          << std::to_string(record.sessionId)
          << (record.advertiser ? "-" : (record.master ? "Master" : "Shadow"))
          << connectionStateName(record.state) << clusterMembershipName(record.membership)
          << (record.advertiser ? "Topology" : "Metadata");
    table.endRow();
  }
  return table.toString();
}

}  // namespace lyr
