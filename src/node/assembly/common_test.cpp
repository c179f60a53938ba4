/*
 * Checks the node's start-up steps: the plan and descriptor derived from a configuration, the
 * retry loop of the first registration, and the claiming of the local API socket. Configurations
 * go through the real command-line parser, and files and sockets live in fresh temporary
 * directories. Registration attempts are scripted, but the clock is the system one, so the
 * successful retry case really waits out its pauses.
 */
#include "src/node/assembly/common.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <mutex>
#include <string_view>
#include <vector>

#include "lib/clock/clock.h"
#include "lib/testing/log_capture.h"
#include "src/config/cli.h"
#include "src/node/assembly/local_api.h"
#include "src/node/runtime/runtime.h"

namespace qel::node::assembly {
namespace {

using namespace std::chrono_literals;
using qel_error::Error;
using qel_error::Result;

// mkdtemp replaces the X characters in place, hence a writable array and not a string literal. The
// directory is not removed afterwards.
std::string temp_dir() {
  char tmpl[] = "/tmp/qel-assembly-XXXXXX";
  return ::mkdtemp(tmpl);
}

// Uses EXPECT because the ASSERT macros return without a value and cannot be used in a function
// that returns one. The parser's text is added to the failure message.
Result<qel::config::Config> node_config(std::vector<std::string_view> args) {
  auto parsed = qel::config::parse_command_line(args);
  EXPECT_EQ(parsed.action, qel::config::ParseOutcome::Action::Run) << parsed.text;
  return qel::config::Config::resolve(qel::config::Role::Node, std::move(parsed.cli),
                                      *qel::clock::system_clock());
}

// Runs each configuration through resolve and, where a plan results, on through node_descriptor,
// so that the two are checked against each other.
TEST(Startup, PlanAndDescriptorFollowTheConfiguration) {
  const std::string dir = temp_dir();
  const std::string uuid = dir + "/uuid";
  // The blanks and the newline around the value are there to exercise trimming. The temporary
  // stream is closed at the end of the statement, so the content is on file before resolve reads
  // it.
  std::ofstream(uuid) << "  0f8e2f0c-1111-2222-3333-444455556666\n";
  struct Case {
    std::vector<std::string_view> args;
    const char* advertised;  // nullptr: no metadata; "!" + message: refused
  };
  // Covers the listen address as default endpoint for IPv4 and IPv6, an explicit endpoint
  // overriding a wildcard address, and both wildcard forms being refused without one.
  const Case cases[] = {
      {{"--fs", "ownerfs", "--meta-endpoint", "http://m:1", "--grpc-listen", "127.0.0.1:7500"},
       "http://127.0.0.1:7500"},
      {{"--fs", "dfs", "--meta-endpoint", "http://m:1", "--grpc-listen", "[::1]:7500"},
       "http://[::1]:7500"},
      {{"--fs", "ownerfs", "--meta-endpoint", "http://m:1", "--grpc-listen", "0.0.0.0:7500",
        "--advertise-endpoint", "https://node.example:7500"},
       "https://node.example:7500"},
      {{"--fs", "ownerfs", "--meta-endpoint", "http://m:1", "--grpc-listen", "0.0.0.0:7500"},
       "!Node listening on an unspecified address requires advertise_endpoint"},
      {{"--fs", "ownerfs", "--meta-endpoint", "http://m:1", "--grpc-listen", "[::]:7500"},
       "!Node listening on an unspecified address requires advertise_endpoint"},
  };
  for (const Case& c : cases) {
    auto config = node_config(c.args);
    // The wildcard cases must get through configuration parsing too: the refusal is expected from
    // Startup::resolve, not from Config::resolve.
    ASSERT_TRUE(config.has_value()) << config.error().display();
    auto plan = Startup::resolve(*config, uuid);
    const std::string want = c.advertised;
    // A leading exclamation mark marks an expected error; the rest of the string is the exact
    // message.
    if (want[0] == '!') {
      ASSERT_FALSE(plan.has_value());
      EXPECT_EQ(plan.error().code(), qel_error::code::CONFIG_INVALID);
      EXPECT_EQ(plan.error().message(), want.substr(1));
      continue;
    }
    ASSERT_TRUE(plan.has_value()) << plan.error().display();
    EXPECT_EQ(plan->instance_identity, "0f8e2f0c-1111-2222-3333-444455556666");
    EXPECT_EQ(plan->advertised_endpoint, want);
    auto descriptor = node_descriptor(*config, *plan, {"ownerfs"});
    ASSERT_TRUE(descriptor.has_value());
    EXPECT_EQ(descriptor->first, "http://m:1");
    EXPECT_EQ(descriptor->second.session_id, plan->instance_identity);
    EXPECT_EQ(descriptor->second.grpc_addr, want);
    EXPECT_EQ(descriptor->second.data_addr, want);
    EXPECT_EQ(descriptor->second.rest_addr, "http://" + config->rest_listen.text());
    // None of the cases configures an outlet, so the NFS address stays empty.
    EXPECT_EQ(descriptor->second.nfs_addr, "");
  }
  // OwnerFs without a metadata endpoint.
  auto missing = node_config({"--fs", "ownerfs"});
  ASSERT_TRUE(missing.has_value());
  auto refused = Startup::resolve(*missing, uuid);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "OwnerFs and DFS require meta_endpoint");
}

// The first registration's retry loop over scripted attempts.
TEST(Startup, FirstRegistrationRetriesOnlyRetryableFailures) {
  // The two errors stand for the two branches of the loop: a lost connection is retried, while an
  // invalid argument is final.
  const Error unavailable = Error::coded(qel_error::code::CLIENT_CONNECTION_UNAVAILABLE, "down");
  const Error invalid = Error::coded(qel_error::code::CLIENT_ARGUMENT_INVALID, "refused");
  qel::node::registration::NodeRegistrationReadiness ok;
  ok.lease_epoch = 9;
  struct Case {
    const char* name;
    std::vector<Result<qel::node::registration::NodeRegistrationReadiness>> script;
    std::size_t attempts;
    std::size_t warnings;
    std::optional<Error> want;
  };
  // The second script has a success after the refusal. It must remain unused, which the expected
  // count of one attempt proves. Warnings number one fewer than attempts in the first case, since
  // the success logs none.
  const Case cases[] = {
      {"four unavailable then success",
       {std::unexpected(unavailable), std::unexpected(unavailable), std::unexpected(unavailable),
        std::unexpected(unavailable), ok},
       5,
       4,
       std::nullopt},
      {"a refusal ends at once", {std::unexpected(invalid), ok}, 1, 0, invalid},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Events captured in the previous case would otherwise be counted again.
    qel_testing::clear_log_events();
    std::size_t next = 0;
    RetryDeps deps;
    deps.cancelled = [] { return false; };
    // Reports inline, before returning true, so the loop finds the result at its first look. The
    // deadline is expected on each attempt although the test never sets it: the loop must add it.
    deps.start_attempt = [&](qel::node::registration::Attempt a, auto done) {
      EXPECT_TRUE(a.not_after.has_value());
      done(c.script[next++]);
      return true;
    };
    qel::node::registration::Attempt attempt;
    // Three times 1 s is raised to the minimum budget of 10 s, which leaves ample room for the 1.5
    // s of pauses.
    attempt.request_timeout = 1s;
    const auto began = qel::clock::system_clock()->steady_now();
    auto r = retry_initial_registration(attempt, deps);
    EXPECT_EQ(next, c.attempts);
    EXPECT_EQ(qel_testing::log_events_named("node.initial_registration_retry").size(), c.warnings);
    if (c.want) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), *c.want);
    } else {
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(r->lease_epoch, 9u);
      // Pauses of 100, 200, 400 and 800 ms.
      EXPECT_GE(qel::clock::system_clock()->steady_now() - began, 1500ms);
    }
  }
  // A shutdown signal ends the loop with the cancellation error.
  RetryDeps deps;
  deps.cancelled = [] { return true; };
  // Claims to have started but never reports. The loop must end through the cancellation check,
  // not through a result.
  deps.start_attempt = [](auto, auto) { return true; };
  auto r = retry_initial_registration({}, deps);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code(), qel_error::code::IO_INTERRUPTED);
  EXPECT_EQ(r.error().message(), "initial Node registration cancelled");
}

// Returns a listening descriptor that the caller must close. Closing it does not remove the path,
// which is how the test makes a stale socket. The path must be shorter than sun_path, as it is
// copied without a length check; the zeroed struct supplies the terminator.
int bound_socket(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::memcpy(a.sun_path, path.data(), path.size());
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // Nobody accepts on this socket: the kernel completes a connection into the backlog, so a
  // connecting probe still succeeds.
  EXPECT_EQ(::listen(fd, 4), 0);
  return fd;
}

// Goes through what may already occupy the path: a regular file, a live socket, a stale socket and
// a server started by the same process. Only the stale socket may be replaced.
TEST(LocalApi, SocketStartUpNeverRemovesALiveSocket) {
  auto rt = qel::node::runtime::Runtime::create({});
  ASSERT_TRUE(rt.has_value());
  const std::string dir = temp_dir();
  // Builds the full expected message, so that each refusal is checked for its reason and not just
  // for its kind.
  const auto exists = [](const std::string& p, const char* reason) {
    return "local api socket already exists: " + p + " (" + reason + ")";
  };

  // A regular file is left untouched.
  const std::string file = dir + "/file.sock";
  std::ofstream(file) << "x";
  auto r = local_api::serve_local_api_blocking(file, rt->handle().executor());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), exists(file, "path exists and is not a Unix socket"));
  EXPECT_EQ(r.error().code(), qel_error::code::IO_ALREADY_EXISTS);

  // A live listener answers the probe and keeps its socket.
  const std::string live = dir + "/live.sock";
  const int live_fd = bound_socket(live);
  r = local_api::serve_local_api_blocking(live, rt->handle().executor());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), exists(live, "active listener responded"));
  struct stat st {};
  // The refusal alone would not prove that the socket survived, so the path itself is looked up
  // while the listener is still open.
  EXPECT_EQ(::lstat(live.c_str(), &st), 0);
  ::close(live_fd);

  // A dead server's socket is replaced (in a missing directory chain).
  const std::string stale = dir + "/a/b/stale.sock";
  ASSERT_EQ(::mkdir((dir + "/a").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((dir + "/a/b").c_str(), 0700), 0);
  ::close(bound_socket(stale));
  {
    // The inner scope ends the server's life before the last check, which expects its socket path
    // to be gone.
    auto server = local_api::serve_local_api_blocking(stale, rt->handle().executor());
    ASSERT_TRUE(server.has_value()) << server.error().display();
    ASSERT_EQ(::lstat(stale.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    // Only the permission bits are compared: read and write for the owner, nothing for group or
    // others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // A second start on the same path stops at the lock.
    auto second = local_api::serve_local_api_blocking(stale, rt->handle().executor());
    // The first server is still in scope here, so the refusal shows that the lock is held for as
    // long as the server lives, not just while it starts.
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error().message(), "local api socket lock already exists: " + stale +
                                            ".lock for " + stale +
                                            " (another local api startup is active)");
  }
  // Released: the socket it bound is gone.
  EXPECT_NE(::lstat(stale.c_str(), &st), 0);
}

}  // namespace
}  // namespace qel::node::assembly
