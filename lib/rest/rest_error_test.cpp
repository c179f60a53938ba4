/*
 * Checks how errors become REST answers: the status and log level of each kind, the exact bytes of
 * the JSON body, and the log record written along the way. The first two tests look only at
 * returned values. The last one goes through the logged helper, which points standard error at a
 * temporary file while a callback runs, then parses what was written there. Since that swaps a
 * descriptor of the whole process, nothing else should write to standard error meanwhile.
 */
#include "lib/rest/rest_error.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

namespace qel::error {
namespace {

using qel_error::Error;
using qel_error::ErrorKind;
namespace code = qel_error::code;

TEST(RestErrorTest, StatusAndLogLevelByKind) {
  struct Case {
    ErrorKind kind;
    int status;
    qel_logging::Level level;
  } cases[] = {
      {ErrorKind::Unknown, 500, qel_logging::Level::Error},
      {ErrorKind::Cancelled, 408, qel_logging::Level::Error},
      {ErrorKind::OutOfRange, 400, qel_logging::Level::Error},
      {ErrorKind::InvalidArgument, 400, qel_logging::Level::Error},
      {ErrorKind::NotFound, 404, qel_logging::Level::Debug},
      {ErrorKind::AlreadyExists, 409, qel_logging::Level::Warn},
      {ErrorKind::PermissionDenied, 403, qel_logging::Level::Warn},
      {ErrorKind::ResourceExhausted, 429, qel_logging::Level::Error},
      {ErrorKind::FailedPrecondition, 412, qel_logging::Level::Error},
      {ErrorKind::Aborted, 409, qel_logging::Level::Warn},
      {ErrorKind::Unimplemented, 501, qel_logging::Level::Error},
      {ErrorKind::Internal, 500, qel_logging::Level::Error},
      {ErrorKind::Unavailable, 503, qel_logging::Level::Error},
      {ErrorKind::DataLoss, 500, qel_logging::Level::Error},
      {ErrorKind::Unauthenticated, 401, qel_logging::Level::Error},
      {ErrorKind::DeadlineExceeded, 504, qel_logging::Level::Error},
  };
  // Ties the table to the number of kinds, so a kind added without a row here fails the test.
  ASSERT_EQ(std::size(cases), static_cast<std::size_t>(qel_error::kind::kKindCount));
  for (const auto& c : cases) {
    EXPECT_EQ(http_status(c.kind), c.status) << qel_error::kind::name(c.kind);
    EXPECT_EQ(failure_log_level(c.kind), c.level) << qel_error::kind::name(c.kind);
    // The code stays IO_OTHER while the kind varies, which shows that the status follows the kind
    // and not the code.
    RestResponse resp = RestError(Error(code::IO_OTHER, c.kind, "m")).into_response();
    EXPECT_EQ(resp.status, c.status);
    EXPECT_EQ(resp.content_type, "application/json");
  }
}

TEST(RestErrorTest, BodyBytes) {
  RestResponse resp =
      RestError(Error::coded(code::CONFIG_INVALID, "bad \"port\"\n/x")).into_response();
  EXPECT_EQ(resp.status, 400);
  EXPECT_EQ(resp.body,
            "{\"error\":{\"code\":67174401,\"kind\":\"InvalidArgument\","
            "\"message\":\"bad \\\"port\\\"\\n/x\"}}");
  // A default-constructed Error still gives a complete body, with code 0 and an empty message.
  EXPECT_EQ(rest_body(Error()), "{\"error\":{\"code\":0,\"kind\":\"Unknown\",\"message\":\"\"}}");
}

// Runs `body` with logging at `level` and standard error in a temp file;
// returns the parsed records.
std::vector<nlohmann::ordered_json> logged(qel_logging::Level level,
                                           const std::function<void()>& body) {
  // A writable array, because mkstemp replaces the X characters in place.
  char tmpl[] = "/tmp/qel-rest-XXXXXX";
  int fd = ::mkstemp(tmpl);
  ::unlink(tmpl);
  // Keeps the real standard error open so that it can be put back after the callback.
  int saved = ::dup(STDERR_FILENO);
  ::dup2(fd, STDERR_FILENO);
  {
    // The guard is destroyed at the end of this block, before standard error is restored and the
    // file read, so anything written during its teardown is captured too.
    qel_logging::config::LoggingConfig c;
    c.level = level;
    auto guard = qel_logging::init::init_process_logging(c, {"qel-meta", "m1"});
    EXPECT_TRUE(guard.has_value());
    body();
  }
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  std::string text;
  char buf[4096];
  ssize_t n;
  off_t off = 0;
  // Reads from an explicit offset because the descriptor shares its file position with the
  // redirected standard error, which the writes have moved to the end.
  while ((n = ::pread(fd, buf, sizeof buf, off)) > 0) {
    text.append(buf, static_cast<std::size_t>(n));
    off += n;
  }
  ::close(fd);
  std::vector<nlohmann::ordered_json> out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto nl = text.find('\n', pos);
    // One record per line; ordered_json keeps the keys in the order written, so dump can compare
    // that order as well.
    out.push_back(nlohmann::ordered_json::parse(text.substr(pos, nl - pos)));
    pos = nl + 1;
  }
  return out;
}

TEST(RestErrorTest, FailureIsLoggedAtTheKindsLevel) {
  auto recs = logged(qel_logging::Level::Info, [] {
    (void)RestError(Error::coded(code::NODE_VFS_NOT_FOUND, "gone")).into_response();  // debug
    (void)RestError(Error::coded(code::META_STORE_BUSY, "busy")).into_response();     // error
    (void)RestError(Error::coded(code::NODE_MOUNT_CONFLICT, "dup")).into_response();  // warn
  });
  // Of the three failures the NotFound one is logged at debug, below the Info threshold, which
  // leaves "busy" and then "dup".
  ASSERT_EQ(recs.size(), 2u);
  auto expected = nlohmann::ordered_json::parse(
      R"({"msg":"request failed","level":"ERRO","ts":"","instance":"m1",)"
      R"("service_name":"qel-meta","status":429,"code":50462723,)"
      R"("kind":"ResourceExhausted","message":"busy"})");
  // The timestamp differs on every run, so it is copied from the record before the full
  // comparison.
  expected["ts"] = recs[0]["ts"];
  EXPECT_EQ(recs[0].dump(), expected.dump());
  EXPECT_EQ(recs[1]["level"], "WARN");
  EXPECT_EQ(recs[1]["status"], 409);

  // The same NotFound failure does appear once the threshold is lowered to Debug.
  auto debug = logged(qel_logging::Level::Debug, [] {
    (void)RestError(Error::coded(code::NODE_VFS_NOT_FOUND, "gone")).into_response();
  });
  ASSERT_EQ(debug.size(), 1u);
  EXPECT_EQ(debug[0]["level"], "DEBG");
  EXPECT_EQ(debug[0]["status"], 404);
}

}  // namespace
}  // namespace qel::error
