#pragma once
// Review of suspect copies: a copy that gave a peer read corrupt data is
// queued by the read engine, and the reviewer asks its node, every 5
// seconds for at most 8 copies, to re-verify it. The serving side admits
// such requests through a gate: one review at a time, one per chunk every
// 60 seconds, at most 4096 chunks remembered.

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "lib/clock/clock.h"
#include "lib/error/error.h"
#include "src/node/read/engine/suspect.h"
#include "src/runtime/shutdown_flag.h"

namespace qel::runtime {
class Services;
}

namespace qel::node::fault::suspect {

using qel::node::read::engine::SuspectCopy;
using qel::node::read::engine::SuspectQueue;

class SuspectReviewGate {
 public:
  static constexpr std::size_t kMaxRemembered = 4096;
  static constexpr std::chrono::seconds kCooldown{60};

  // The permit of one admitted review; the review runs until it is dropped.
  class Permit {
   public:
    explicit Permit(SuspectReviewGate* gate) : gate_(gate) {}
    Permit(Permit&& o) noexcept : gate_(std::exchange(o.gate_, nullptr)) {}
    Permit& operator=(Permit&&) = delete;
    ~Permit();

   private:
    SuspectReviewGate* gate_;
  };

  explicit SuspectReviewGate(std::shared_ptr<const qel::clock::Clock> clock)
      : clock_(std::move(clock)) {}
  // None when a review runs, the chunk was admitted within 60 s, or the
  // cooldown map is full of recent chunks. Any thread.
  std::optional<Permit> admit(const std::string& chunk_id);

 private:
  std::shared_ptr<const qel::clock::Clock> clock_;
  std::mutex mu_;
  bool busy_ = false;
  std::map<std::string, std::chrono::steady_clock::time_point> cooldown_;
};

// Asks the copy's node to review it: whether the copy was found invalid.
using ReviewCall = std::function<qel_error::Result<bool>(const SuspectCopy&)>;

struct BatchOutcome {
  std::size_t reviewed = 0, invalid = 0;
  std::optional<qel_error::Error> first_error;
};

// One tick: takes up to 8 copies and reviews them one after another, logging
// "dfs.suspect_copy_invalid" and, for a batch with an error,
// "dfs.suspect_review_retry" with the first one. Blocking.
BatchOutcome review_batch(SuspectQueue& queue, const ReviewCall& review);

// The review loop: a batch every 5 seconds (the first at once) until
// shutdown; the reviews run on the blocking pool.
asio::awaitable<qel_error::Status> review_loop(std::shared_ptr<SuspectQueue> queue,
                                               ReviewCall review,
                                               qel::runtime::ShutdownReceiver shutdown,
                                               std::shared_ptr<const qel::clock::Clock> clock);

// The reviewer as a service: a tick every 5 seconds, the first at once
// (ticks missed during a long batch follow back to back); each tick takes
// up to 8 copies and reviews them one after another on the runtime, each
// answer awaited before the next. An invalid copy logs
// "dfs.suspect_copy_invalid"; a batch with errors logs its first as
// "dfs.suspect_review_retry". Stops on the shutdown flag.
class SuspectReviewer {
 public:
  // The copy's node reviews it: whether the copy was found invalid.
  using Review = std::function<asio::awaitable<qel_error::Result<bool>>(const SuspectCopy&)>;
  // Records "suspect_copy_invalid" or "suspect_copy_not_confirmed".
  using Event = std::function<void(std::string_view)>;
  static void start(std::shared_ptr<SuspectQueue> queue, Review review, Event event,
                    qel::runtime::Services& services,
                    std::shared_ptr<const qel::clock::Clock> clock = qel::clock::system_clock());
  static asio::awaitable<qel_error::Status> run(std::shared_ptr<SuspectQueue> queue, Review review,
                                                Event event,
                                                qel::runtime::ShutdownReceiver shutdown,
                                                std::shared_ptr<const qel::clock::Clock> clock);
};

}  // namespace qel::node::fault::suspect
