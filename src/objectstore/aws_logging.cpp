#include "objectstore/aws_logging.h"

#include <curl/curl.h>

#include <atomic>

#include "core/exception.h"
#include "core/logging.h"
#include "core/thread_annotations.h"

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

Mutex gLogSystemMutex;
// Created by the first setAwsLogging call.
std::shared_ptr<AwsLogger> gAwsLogger LYR_GUARDED_BY(gLogSystemMutex);
// The last value given to setAwsLogging; changed under the mutex.
std::atomic<bool> gAwsLoggingEnabled{false};
// The installed log system, empty when off.
std::shared_ptr<AwsLogger> gLogSystem LYR_GUARDED_BY(gLogSystemMutex);

}  // namespace

void AwsLogger::processFormattedStatement(std::string&& statement) {
  LYR_LOG_INFO << "[AWS] " << statement;
}

void ensureObjectStoreLibraryStarted() {
  // A constructor that throws leaves the static uninitialised, so the next caller retries.
  static ObjectStoreLibrary library;
}

void setAwsLogging(bool enabled) {
  ensureObjectStoreLibraryStarted();
  // Under one lock, so that the flag and the installed log system always agree.
  MutexLock lock(gLogSystemMutex);
  if (!gAwsLogger) {
    gAwsLogger = std::make_shared<AwsLogger>();
  }
  if (gAwsLoggingEnabled.exchange(enabled) == enabled) {
    return;
  }
  gLogSystem = enabled ? gAwsLogger : nullptr;
}

std::shared_ptr<AwsLogger> awsLogSystem() {
  MutexLock lock(gLogSystemMutex);
  return gLogSystem;
}

}  // namespace lyr
