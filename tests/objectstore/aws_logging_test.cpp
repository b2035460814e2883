/*
 * Checks that setAwsLogging installs and removes one adapter, and that the adapter passes text on
 * to the current logger at info level.
 */
#include "objectstore/aws_logging.h"

#include <gtest/gtest.h>

#include <iostream>
#include <memory>
#include <sstream>

#include "core/level_aware_logger.h"
#include "core/log_level.h"
#include "core/logger_provider.h"

namespace lyr {
namespace {

TEST(SetAwsLogging, InstallsTheAdapterOncePerChange) {
  setAwsLogging(false);  // first use: starts the library, installs nothing
  EXPECT_EQ(awsLogSystem(), nullptr);

  setAwsLogging(true);
  const std::shared_ptr<AwsLogger> installed = awsLogSystem();
  ASSERT_NE(installed, nullptr);
  setAwsLogging(true);
  // `installed` keeps the adapter alive, so an equal pointer means the same object and not a new
  // one at a reused address.
  EXPECT_EQ(awsLogSystem(), installed);

  setAwsLogging(false);
  EXPECT_EQ(awsLogSystem(), nullptr);
  setAwsLogging(true);
  EXPECT_EQ(awsLogSystem(), installed);  // the one adapter of the process
  setAwsLogging(false);
}

TEST(AwsLogger, ForwardsStatementsUnchangedAtInfo) {
  std::ostringstream out;
  LoggerProvider::setLogger(std::make_unique<LevelAwareLogger>(out, kLogInfo, 0));
  AwsLogger logger;
  logger.processFormattedStatement("[DEBUG] 2026-01-01 sdk says hi\n");
  const std::string text = out.str();
  // One newline belongs to the statement, the other is added behind it.
  EXPECT_NE(text.find(" [INFO] [AWS] [DEBUG] 2026-01-01 sdk says hi\n\n"), std::string::npos)
      << text;

  std::ostringstream quiet;
  LoggerProvider::setLogger(std::make_unique<LevelAwareLogger>(quiet, kLogWarning, 0));
  logger.processFormattedStatement("dropped");
  EXPECT_EQ(quiet.str(), "");
  // The current logger writes to the local `quiet`, so it is replaced before that stream is
  // destroyed.
  LoggerProvider::setLogger(std::make_unique<LevelAwareLogger>(std::cerr, kLogInfo, 0));
}

}  // namespace
}  // namespace lyr
