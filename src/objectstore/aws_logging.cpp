#include "objectstore/aws_logging.h"

#include <curl/curl.h>

#include <atomic>
#include <mutex>

#include "core/exception.h"
#include "core/logging.h"

namespace lyr {

namespace {

class ObjectStoreLibrary {
 public:
  ObjectStoreLibrary() {
    const CURLcode result = curl_global_init(CURL_GLOBAL_DEFAULT);
    if (result != CURLE_OK) {
      throw Exception(std::string("cannot start the object-store client library: ") +
                      curl_easy_strerror(result));
    }
  }
  ~ObjectStoreLibrary() { curl_global_cleanup(); }
  ObjectStoreLibrary(const ObjectStoreLibrary&) = delete;
  ObjectStoreLibrary& operator=(const ObjectStoreLibrary&) = delete;
};

std::shared_ptr<AwsLogger> gAwsLogger;        // created by the first setAwsLogging call
std::atomic<bool> gAwsLoggingEnabled{false};  // the last value given to setAwsLogging
std::mutex gLogSystemMutex;                   // guards gLogSystem
std::shared_ptr<AwsLogger> gLogSystem;        // installed log system, empty when off

}  // namespace

void AwsLogger::processFormattedStatement(std::string&& statement) {
  LYR_LOG_INFO << "[AWS] " << statement;
}

void ensureObjectStoreLibraryStarted() {
  // A constructor that throws leaves the static uninitialised, so the next caller retries.
  static ObjectStoreLibrary library;
}

void setAwsLogging(bool enabled) {
  if (!gAwsLogger) {
    gAwsLogger = std::make_shared<AwsLogger>();
  }
  ensureObjectStoreLibraryStarted();
  if (gAwsLoggingEnabled.exchange(enabled) == enabled) {
    return;
  }
  std::lock_guard<std::mutex> lock(gLogSystemMutex);
  gLogSystem = enabled ? gAwsLogger : nullptr;
}

std::shared_ptr<AwsLogger> awsLogSystem() {
  std::lock_guard<std::mutex> lock(gLogSystemMutex);
  return gLogSystem;
}

}  // namespace lyr
