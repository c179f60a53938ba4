/*
 * Plans a node's start-up and carries out its first registration with retries. Startup::resolve
 * turns the configuration into a plan, node_descriptor builds from that plan what the node
 * announces, and retry_initial_registration repeats an attempt until it succeeds, fails for good,
 * is cancelled or runs out of budget. Each attempt reports through a slot shared with its
 * callback, while the calling thread polls for cancellation and the deadline.
 */
#include "src/node/assembly/common.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <limits>
#include <memory>
#include <mutex>
#include <thread>

#include "lib/logging/logging.h"

namespace qel::node::assembly {

namespace {

using qel_error::Error;
using qel_error::Result;
using qel_error::code::CONFIG_INVALID;

// Reads in chunks until end of file instead of trusting a file size, which procfs files report as
// zero. Reading stops once more than 4096 bytes are held, so at most 4352 are returned.
Result<std::string> read_text(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(Error::from_errno(errno));
  std::string out;
  char buf[256];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first because close may overwrite errno.
      const int err = errno;
      ::close(fd);
      return std::unexpected(Error::from_errno(err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    if (out.size() > 4096) break;
  }
  ::close(fd);
  return out;
}

std::string trim(std::string s) {
  const auto ws = [](unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!s.empty() && ws(static_cast<unsigned char>(s.back()))) s.pop_back();
  std::size_t i = 0;
  while (i < s.size() && ws(static_cast<unsigned char>(s[i]))) ++i;
  return s.substr(i);
}

}  // namespace

// The identity is read before anything else, so an unreadable file fails the start even for a node
// that needs no metadata. Such a node returns early with both endpoints unset, and node_descriptor
// takes the missing meta_endpoint as the sign not to register.
Result<Startup> Startup::resolve(const qel::config::Config& config, const std::string& uuid_path) {
  Startup s;
  auto text = read_text(uuid_path);
  if (!text) return std::unexpected(text.error());
  s.instance_identity = trim(std::move(*text));
  s.request_timeout = std::chrono::milliseconds(config.timeout_ms);
  s.needs_metadata = config.ownerfs || config.dfs;
  if (!s.needs_metadata) return s;
  if (!config.meta_endpoint) {
    return qel_error::fail(CONFIG_INVALID, "OwnerFs and DFS require meta_endpoint");
  }
  s.meta_endpoint = *config.meta_endpoint;
  if (config.advertise_endpoint) {
    s.advertised_endpoint = *config.advertise_endpoint;
  } else if (config.grpc_listen.is_unspecified()) {
    return qel_error::fail(CONFIG_INVALID,
                           "Node listening on an unspecified address requires advertise_endpoint");
  } else {
    s.advertised_endpoint = "http://" + config.grpc_listen.text();
  }
  return s;
}

std::optional<std::pair<std::string, NodeDescriptor>> node_descriptor(
    const qel::config::Config& config, const Startup& startup,
    std::vector<std::string> capabilities) {
  if (!startup.meta_endpoint) return std::nullopt;
  NodeDescriptor d;
  d.node_id = config.id;
  d.capabilities = std::move(capabilities);
  d.session_id = startup.instance_identity;
  d.grpc_addr = startup.advertised_endpoint.value_or("");
  // Data traffic is announced at the same address as gRPC.
  d.data_addr = d.grpc_addr;
  d.rest_addr = "http://" + config.rest_listen.text();
  d.nfs_addr = config.outlet ? config.outlet->nfs_addr : std::string();
  return std::pair{*startup.meta_endpoint, std::move(d)};
}

std::chrono::nanoseconds initial_registration_budget(std::chrono::nanoseconds request_timeout) {
  using std::chrono::nanoseconds;
  nanoseconds::rep tripled;
  // Saturates before clamping, since a wrapped product could turn negative and end up at the lower
  // bound. Examples: 1 s gives 3 s and is raised to 10 s, 5 s gives 15 s, and 30 s gives 90 s and
  // is cut to 60 s.
  if (__builtin_mul_overflow(request_timeout.count(), 3, &tripled)) {
    tripled = std::numeric_limits<nanoseconds::rep>::max();
  }
  return std::clamp(nanoseconds(tripled), nanoseconds(std::chrono::seconds(10)),
                    nanoseconds(std::chrono::seconds(60)));
}

namespace {

// Kinds that may pass with time; all others end the registration loop at once.
bool retryable(const Error& e) {
  using K = qel_error::ErrorKind;
  const K k = e.kind();
  return k == K::ResourceExhausted || k == K::Aborted || k == K::Unavailable ||
         k == K::DeadlineExceeded;
}

Error cancelled_error() {
  return Error::coded(qel_error::code::IO_INTERRUPTED, "initial Node registration cancelled");
}

// Prefers the last attempt's failure, which says more than the expired budget; the generic error
// is left for a budget that ends before any attempt has failed.
Error budget_error(const std::optional<Error>& last) {
  if (last) return *last;
  return Error::coded(qel_error::code::CLIENT_CONNECTION_UNAVAILABLE,
                      "initial Node registration retry budget expired");
}

// Where one attempt leaves its result; mu guards out. It is held by shared pointer because the
// retry loop may give up while the attempt is still running, and the late callback then needs
// somewhere valid to write.
struct AttemptSlot {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Result<NodeRegistrationReadiness>> out;
};

}  // namespace

// One deadline covers attempts and pauses together, and each attempt receives it as not_after. An
// attempt that cannot be started ends the loop without a retry.
Result<InitialRegistration> retry_initial_registration(
    const qel::node::registration::Attempt& attempt, const RetryDeps& deps) {
  const auto& clock = *deps.clock;
  const auto budget = initial_registration_budget(attempt.request_timeout);
  const auto deadline = clock.steady_now() + budget;
  auto delay = std::chrono::nanoseconds(std::chrono::milliseconds(100));
  std::optional<Error> last;
  constexpr auto kSlice = std::chrono::milliseconds(10);

  for (;;) {
    if (clock.steady_now() >= deadline) return std::unexpected(budget_error(last));
    if (deps.cancelled()) return std::unexpected(cancelled_error());
    auto slot = std::make_shared<AttemptSlot>();
    auto one = attempt;
    one.not_after = deadline;
    // Called without holding slot->mu, so the callback may also run inline before start_attempt
    // returns.
    const bool started = deps.start_attempt(std::move(one), [slot](auto r) {
      std::lock_guard lock(slot->mu);
      slot->out.emplace(std::move(r));
      slot->cv.notify_all();
    });
    if (!started) {
      return qel_error::fail(qel_error::code::CLIENT_WORKER_FAILED,
                             "initial Node registration could not start an attempt");
    }
    // Wait for the attempt, the budget or the signal, whichever comes first.
    Result<NodeRegistrationReadiness> outcome;
    {
      std::unique_lock lock(slot->mu);
      for (;;) {
        // Checked first, so a result that has already arrived wins over a cancellation or deadline
        // noticed at the same moment.
        if (slot->out) break;
        if (deps.cancelled()) return std::unexpected(cancelled_error());
        if (clock.steady_now() >= deadline) return std::unexpected(budget_error(last));
        // Nothing signals cv on cancellation, so the wait is cut into slices to poll for it.
        slot->cv.wait_for(lock, kSlice);
      }
      outcome = std::move(*slot->out);
    }
    if (outcome) {
      InitialRegistration reg;
      reg.lease_epoch = outcome->lease_epoch;
      reg.readiness = std::move(*outcome);
      reg.obtained_at = clock.steady_now();
      return reg;
    }
    if (!retryable(outcome.error())) return std::unexpected(outcome.error());
    const auto now = clock.steady_now();
    const std::uint64_t remaining_ms =
        now >= deadline
            ? 0
            : static_cast<std::uint64_t>(
                  std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count());
    QEL_LOG(qel_logging::Level::Warn, "node.initial_registration_retry",
            {"remaining_ms", remaining_ms}, {"error", outcome.error().display()});
    last = outcome.error();
    // Pauses run 100, 200, 400, 800 and 1600 ms, then stay at 2 s. They are cut off at the
    // deadline and slept in slices, so that cancellation is noticed within about 10 ms.
    const auto pause_end = std::min(now + delay, deadline);
    while (clock.steady_now() < pause_end) {
      if (deps.cancelled()) return std::unexpected(cancelled_error());
      const auto left = pause_end - clock.steady_now();
      std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(left, kSlice));
    }
    delay = std::min<std::chrono::nanoseconds>(delay * 2, std::chrono::seconds(2));
  }
}

}  // namespace qel::node::assembly
