// Logging of the object-store client library. setAwsLogging starts the library on first use and
// installs the AwsLogger adapter as its log system when object-store debugging is on, removing
// it when off; object-store code logs through awsLogSystem(), which is empty while debugging is
// off. The first setAwsLogging call must not run concurrently with another (main makes it at
// start-up); later calls and awsLogSystem() are thread-safe. Nothing here throws once the
// library has started.
#pragma once

#include <memory>
#include <string>

namespace lyr {

// Feeds formatted statements of the object-store client into the client log, at INFO.
class AwsLogger {
 public:
  // Logs "[AWS] " followed by the statement, unchanged (a final line end included).
  void processFormattedStatement(std::string&& statement);
  void flush() {}
};

void setAwsLogging(bool enabled);

// The installed log system; empty when object-store debugging is off.
std::shared_ptr<AwsLogger> awsLogSystem();

// Starts the object-store client library once per process (shared with the client cache); it
// is shut down at process exit. A failed start is retried by the next caller.
void ensureObjectStoreLibraryStarted();

}  // namespace lyr
