/*
 * Checks the redirect end to end by pointing standard error at an unlinked temporary file, logging
 * through both libraries and parsing the lines back as JSON. The guard's scope matters: its
 * destruction joins the writer thread, so the queued lines are in the file before it is read. The
 * last part relies on the redirect flag staying set for the rest of the process.
 */
#include "lib/logging/grpc/library_logs.h"

#include <google/protobuf/stubs/logging.h>
#include <grpc/support/log.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

namespace qel_logging {
namespace {

TEST(LibraryLogsTest, GrpcAndProtobufLinesBecomeRecords) {
  char tmpl[] = "/tmp/qel-liblog-XXXXXX";
  int fd = ::mkstemp(tmpl);
  ::unlink(tmpl);
  int saved = ::dup(STDERR_FILENO);
  ::dup2(fd, STDERR_FILENO);
  {
    config::LoggingConfig c;
    c.level = Level::Info;
    auto guard = init::init_process_logging_with_library_logs(c, {"qel-node", "n1"});
    ASSERT_TRUE(guard.has_value());
    gpr_log(GPR_ERROR, "grpc says %d", 42);
    GOOGLE_LOG(WARNING) << "protobuf warns";
    GOOGLE_LOG(INFO) << "protobuf informs";

    // The facade is taken: a second install is refused, and a second
    // start-up with redirect stops its own logger again.
    auto again = redirect_library_logs();
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().variant(), config::LoggingError::Variant::Redirect);
  }
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  std::string text;
  char buf[4096];
  ssize_t n;
  off_t off = 0;
  // pread takes its own offset, because the writes through the duplicated descriptor have moved
  // the shared file position to the end.
  while ((n = ::pread(fd, buf, sizeof buf, off)) > 0) {
    text.append(buf, static_cast<std::size_t>(n));
    off += n;
  }
  ::close(fd);
  std::vector<nlohmann::ordered_json> recs;
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto nl = text.find('\n', pos);
    recs.push_back(nlohmann::ordered_json::parse(text.substr(pos, nl - pos)));
    pos = nl + 1;
  }
  // One record per logged line, in call order; the refused second install adds none.
  ASSERT_EQ(recs.size(), 3u) << text;
  EXPECT_EQ(recs[0]["msg"], "grpc says 42");
  EXPECT_EQ(recs[0]["level"], "ERRO");
  EXPECT_EQ(recs[0]["target"], "grpc");
  EXPECT_TRUE(recs[0]["line"].is_number());
  EXPECT_EQ(recs[1]["msg"], "protobuf warns");
  EXPECT_EQ(recs[1]["level"], "WARN");
  EXPECT_EQ(recs[1]["target"], "protobuf");
  EXPECT_EQ(recs[2]["level"], "INFO");

  config::LoggingConfig c;
  // The first install still counts although its guard is gone, so this call starts a logger, is
  // refused and stops it.
  auto second = init::init_process_logging_with_library_logs(c, {"qel-node", "n1"});
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().variant(), config::LoggingError::Variant::Redirect);
  // Logging was stopped again: a fresh start succeeds.
  EXPECT_TRUE(init::init_process_logging(c, {"qel-node", "n1"}).has_value());
}

}  // namespace
}  // namespace qel_logging
