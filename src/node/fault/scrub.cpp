/*
 * Walks the local chunk catalog page by page, verifies each listed copy, then sleeps long enough
 * to hold the average rate. The loop stays on the runtime and awaits its pool jobs one at a time,
 * so the round totals and the pacer need no lock. Sleeping goes through the caller's `wait`, and a
 * false answer ends the loop with success. Failures are logged and counted, and the loop goes on.
 */
#include "src/node/fault/scrub.h"

#include <optional>
#include <string>
#include <vector>

#include "lib/logging/logging.h"
#include "src/node/bridge/bridge.h"
#include "src/node/chunk/store.h"

namespace qel::node::fault::scrub {

namespace {

namespace code = qel_error::code;
using std::chrono::nanoseconds;

// Turns a failed pool job into an ordinary storage error, so the loop handles it in the same
// branch as an error from the store. Such a failure logs twice, here and as `dfs.scrub_retry`.
qel_error::Error worker_failed(const qel::node::bridge::JoinError& failure) {
  QEL_LOG(qel_logging::Level::Warn, "dfs.scrub_worker_failed", {"error", failure.what});
  return qel_error::Error::coded(code::NODE_STORAGE_INVALID,
                                 "scrub worker failed: " + failure.what);
}

struct Item {
  std::string chunk_id;
  std::uint64_t length = 0;
};

struct Round {
  std::uint64_t chunks = 0, bytes = 0, corrupt = 0, skipped = 0, errors = 0;
};

}  // namespace

// At 32 MiB/s, a 64 MiB copy with no earlier deadline pending moves the deadline to 2 s after its
// start; if verifying took 0.5 s, the returned wait is 1.5 s. A deadline already passed gives
// zero.
nanoseconds Pacer::account(std::uint64_t bytes, std::chrono::steady_clock::time_point start,
                           std::chrono::steady_clock::time_point now) {
  const double seconds =
      static_cast<double>(bytes) / static_cast<double>(std::max<std::uint64_t>(rate_, 1));
  next_ = std::max(next_, start) +
          std::chrono::duration_cast<nanoseconds>(std::chrono::duration<double>(seconds));
  return next_ > now ? nanoseconds(next_ - now) : nanoseconds(0);
}

ScrubService::ScrubService(std::shared_ptr<qel::node::chunk::LocalChunkStore> store, Config config,
                           std::shared_ptr<const qel::clock::Clock> clock, Counter counter)
    : store_(std::move(store)),
      config_(config),
      clock_(std::move(clock)),
      counter_(std::move(counter)) {}

asio::awaitable<qel_error::Status> ScrubService::run(Wait wait) {
  if (config_.bytes_per_second == 0) co_return qel_error::Status{};
  auto count = [this](std::string_view event, std::uint64_t n) {
    if (counter_ && n > 0) counter_(event, n);
  };
  bool go = false;
  {
    auto pending_wait = wait(config_.start_delay);
    go = co_await std::move(pending_wait);
  }
  if (!go) co_return qel_error::Status{};
  Pacer pacer(config_.bytes_per_second, clock_->steady_now());
  auto store = store_;
  for (;;) {
    const auto round_start = clock_->steady_now();
    std::optional<std::string> cursor;
    Round round;
    for (;;) {
      auto list = [store, cursor]() -> qel_error::Result<std::vector<Item>> {
        std::vector<Item> items;
        for (auto& id : store->scrub_batch(cursor, 256)) {
          // Looked up before `id` is moved into the item. A chunk with no record gets length 0 and
          // still goes to verification.
          const auto r = store->record(id);
          items.push_back({std::move(id), r ? r->chunk.length : 0});
        }
        return items;
      };
      auto listing = qel::node::bridge::offload(std::move(list));
      auto listed = co_await std::move(listing);
      qel_error::Result<std::vector<Item>> batch =
          listed ? std::move(*listed)
                 : qel_error::Result<std::vector<Item>>(
                       std::unexpected(worker_failed(listed.error())));
      if (!batch) {
        QEL_LOG(qel_logging::Level::Warn, "dfs.scrub_retry", {"error", batch.error().display()});
        ++round.errors;
        count("errors", 1);
        {
          auto pending_wait = wait(std::chrono::seconds(1));
          go = co_await std::move(pending_wait);
        }
        if (!go) co_return qel_error::Status{};
        // The cursor has not moved, so the same page is asked for again.
        continue;
      }
      if (batch->empty()) break;
      // Advanced before the copies are verified, so one that fails does not hold the round back:
      // it is counted and the next is taken.
      cursor = batch->back().chunk_id;
      for (const auto& item : *batch) {
        const auto start = clock_->steady_now();
        auto verify = [store, id = item.chunk_id] { return store->scrub_verify(id); };
        auto verifying = qel::node::bridge::offload(std::move(verify));
        auto joined = co_await std::move(verifying);
        qel_error::Result<qel::node::chunk::ScrubOutcome> out =
            joined ? std::move(*joined)
                   : qel_error::Result<qel::node::chunk::ScrubOutcome>(
                         std::unexpected(worker_failed(joined.error())));
        // The listed length is charged when the outcome is an error or a quarantine, which keeps a
        // run of bad copies paced too.
        std::uint64_t charge = item.length;
        if (!out) {
          QEL_LOG(qel_logging::Level::Warn, "dfs.scrub_retry", {"error", out.error().display()},
                  {"chunk", item.chunk_id});
          ++round.errors;
          count("errors", 1);
        } else if (out->kind == qel::node::chunk::ScrubOutcomeKind::Verified) {
          ++round.chunks;
          round.bytes += out->bytes;
          count("chunks_verified", 1);
          count("bytes_verified", out->bytes);
          charge = out->bytes;
        } else if (out->kind == qel::node::chunk::ScrubOutcomeKind::Quarantined) {
          QEL_LOG(qel_logging::Level::Warn, "dfs.scrub_corrupt_found", {"chunk", item.chunk_id});
          ++round.corrupt;
          count("corrupt_found", 1);
        } else {
          ++round.skipped;
          count("skipped", 1);
          // A zero charge adds no time, but `account` still returns what is left of an earlier
          // deadline.
          charge = 0;
        }
        {
          auto pending_wait = wait(pacer.account(charge, start, clock_->steady_now()));
          go = co_await std::move(pending_wait);
        }
        if (!go) co_return qel_error::Status{};
      }
    }
    count("rounds_completed", 1);
    const auto now = clock_->steady_now();
    const double seconds = std::chrono::duration<double>(now - round_start).count();
    QEL_LOG(qel_logging::Level::Info, "dfs.scrub_round_completed", {"chunks", round.chunks},
            {"bytes", round.bytes}, {"corrupt", round.corrupt}, {"skipped", round.skipped},
            {"errors", round.errors}, {"seconds", seconds});
    // Measured from the start of the round: with a 24 h interval, a 6 h round is followed by 18 h
    // of waiting, and a 30 h round by a zero wait, which still lets `wait` stop the loop.
    const auto next = round_start + config_.round_interval;
    {
      auto pending_wait = wait(next > now ? nanoseconds(next - now) : nanoseconds(0));
      go = co_await std::move(pending_wait);
    }
    if (!go) co_return qel_error::Status{};
  }
}

}  // namespace qel::node::fault::scrub
