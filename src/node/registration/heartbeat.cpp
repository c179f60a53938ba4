/*
 * Repeats the node's registration and turns each result into either a delay before the next
 * attempt or an error that ends the service. The coroutine only waits, runs the blocking call on
 * the pool and passes the outcome on; the decisions sit in a core object that does no waiting, so
 * they can be driven with any clock. The core keeps the time of the last success and updates the
 * readiness record and the read authority.
 */
#include "src/node/registration/heartbeat.h"

#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "lib/logging/logging.h"
#include "src/node/bridge/bridge.h"

namespace qel::node::registration {

namespace {

using qel_error::Error;
using qel_error::Result;

// Kinds that end the service on the first failure, as repeating the same request would not cure
// them. Others, such as a refused connection, are retried within the time limit.
bool fatal_kind(const Error& e) {
  using K = qel_error::ErrorKind;
  const K k = e.kind();
  return k == K::InvalidArgument || k == K::PermissionDenied || k == K::Unauthenticated;
}

Result<NodeRegistrationReadiness> beat_blocking(const Attempt& attempt,
                                                const qel::clock::Clock& clock) {
  return register_node_blocking(attempt, clock);
}

qel::runtime::Services::Task heartbeat_task(HeartbeatInputs in,
                                            qel::runtime::ShutdownReceiver flag) {
  HeartbeatCore core(in.startup_epoch, in.readiness, in.authority, in.admission_closed, in.clock);
  // The node has already registered at start-up, so the first beat waits a full interval.
  std::chrono::nanoseconds delay = kHeartbeatInterval;
  for (;;) {
    const bool stop = co_await qel::runtime::sleep_or_shutdown(delay, *in.clock, flag);
    if (stop) co_return qel_error::Status{};
    // A fresh copy for each beat: the job takes it over, and `in.attempt` is needed again next
    // time.
    auto attempt = in.attempt;
    auto clock = in.clock;
    auto step = [attempt = std::move(attempt), clock] { return beat_blocking(attempt, *clock); };
    auto joined = co_await qel::node::bridge::offload(std::move(step));
    // A failure to run the job is treated like a failed beat, so it too is recorded and may be
    // retried.
    Result<NodeRegistrationReadiness> outcome =
        joined ? std::move(*joined) : std::unexpected(joined.error().to_error());
    auto next = core.on_outcome(outcome);
    if (!next) co_return std::unexpected(next.error());
    delay = *next;
  }
}

}  // namespace

// last_success_ reads the member clock_, since the parameter has been moved from by then. This
// relies on clock_ being declared before last_success_ in the class.
HeartbeatCore::HeartbeatCore(std::uint64_t startup_epoch,
                             std::shared_ptr<readiness::NodeReadiness> readiness,
                             std::shared_ptr<HeartbeatAuthority> authority,
                             std::shared_ptr<const std::atomic<bool>> admission_closed,
                             std::shared_ptr<const qel::clock::Clock> clock)
    : startup_epoch_(startup_epoch),
      readiness_(std::move(readiness)),
      authority_(std::move(authority)),
      admission_closed_(std::move(admission_closed)),
      clock_(std::move(clock)),
      last_success_(clock_->steady_now()) {}

Result<std::chrono::nanoseconds> HeartbeatCore::on_outcome(
    const Result<NodeRegistrationReadiness>& outcome) {
  if (!outcome) {
    const Error& e = outcome.error();
    // Recorded before the choice between retry and end, so the health report shows the text in
    // both cases.
    readiness_->note_registration_failure(e.display());
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::seconds>(clock_->steady_now() - last_success_);
    // The cast drops fractions: 24.999 s counts as 24 and is retried, 25.000 s counts as 25 and
    // ends the service.
    if (fatal_kind(e) || elapsed.count() > 24) {
      if (authority_) authority_->stop();
      return std::unexpected(e);
    }
    QEL_LOG(qel_logging::Level::Warn, "node.meta_heartbeat_retry", {"error", e.display()});
    return std::chrono::nanoseconds(kHeartbeatRetry);
  }
  // Compared before the renewal, so the authority is not extended under an epoch it was not
  // started with.
  if (outcome->lease_epoch != startup_epoch_) {
    constexpr const char* kChanged =
        "Node registration epoch changed; the running authority must stop";
    if (authority_) authority_->stop();
    readiness_->note_registration_failure(kChanged);
    return qel_error::fail(qel_error::code::IO_PERMISSION_DENIED, kChanged);
  }
  if (authority_) {
    auto refreshed = authority_->refresh(outcome->lease_epoch, outcome->live_until);
    // close_admission sets the flag before it stops the authority, so a
    // renewal refused by shutdown is always seen here as shutdown.
    if (!refreshed && !(admission_closed_ && admission_closed_->load(std::memory_order_acquire))) {
      authority_->stop();
      return std::unexpected(refreshed.error());
    }
  }
  readiness_->note_registration_capability(outcome->persistence);
  // Reached only after the epoch check and the renewal step, so a beat that ends the service does
  // not restart the 25 s window.
  last_success_ = clock_->steady_now();
  return std::chrono::nanoseconds(kHeartbeatInterval);
}

void start_meta_heartbeat(HeartbeatInputs inputs, qel::runtime::Services& services) {
  auto flag = services.subscribe();
  services.spawn(heartbeat_task(std::move(inputs), std::move(flag)));
}

}  // namespace qel::node::registration
