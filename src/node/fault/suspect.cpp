/*
 * Covers both ends of a suspect-copy review: the gate limits what the serving side takes on, and
 * the loops drain the queue and ask for reviews. `review_loop` runs blocking calls as one pool job
 * per batch through `review_batch`, while `SuspectReviewer` awaits each review on the runtime.
 * Both look at the shutdown flag between batches, so a batch under way is not cut short by it.
 */
#include "src/node/fault/suspect.h"

#include <vector>

#include "lib/logging/logging.h"
#include "src/node/bridge/bridge.h"
#include "src/runtime/services.h"

namespace qel::node::fault::suspect {

// A moved-from permit has no gate and must not clear `busy_`, which now belongs to the permit it
// was moved into. The gate has to outlive its permits.
SuspectReviewGate::Permit::~Permit() {
  if (gate_ == nullptr) return;
  std::lock_guard lock(gate_->mu_);
  gate_->busy_ = false;
}

std::optional<SuspectReviewGate::Permit> SuspectReviewGate::admit(const std::string& chunk_id) {
  std::lock_guard lock(mu_);
  if (busy_) return std::nullopt;
  const auto now = clock_->steady_now();
  auto it = cooldown_.find(chunk_id);
  // Counted from admission, not from the end of the review: a chunk admitted at 0 s is refused at
  // 59 s and can be taken again at 60 s. A refusal leaves the stored time as it was.
  if (it != cooldown_.end() && now - it->second < kCooldown) return std::nullopt;
  // Expired entries are swept only once the map is full. Forgetting a recent chunk to make room
  // would let it be reviewed again too soon, so the request is refused instead.
  if (cooldown_.size() >= kMaxRemembered) {
    std::erase_if(cooldown_, [&](const auto& e) { return now - e.second >= kCooldown; });
    if (cooldown_.size() >= kMaxRemembered) return std::nullopt;
  }
  cooldown_[chunk_id] = now;
  busy_ = true;
  return std::optional<Permit>(std::in_place, this);
}

BatchOutcome review_batch(SuspectQueue& queue, const ReviewCall& review) {
  BatchOutcome out;
  for (int i = 0; i < 8; ++i) {
    auto copy = queue.pop();
    if (!copy) break;
    auto answer = review(*copy);
    ++out.reviewed;
    if (!answer) {
      if (!out.first_error) out.first_error = answer.error();
      continue;
    }
    if (*answer) {
      ++out.invalid;
      QEL_LOG(qel_logging::Level::Warn, "dfs.suspect_copy_invalid", {"node", copy->node_id},
              {"chunk", copy->chunk_id});
    }
  }
  if (out.first_error) {
    QEL_LOG(qel_logging::Level::Warn, "dfs.suspect_review_retry",
            {"error", out.first_error->display()});
  }
  return out;
}

asio::awaitable<qel_error::Status> review_loop(std::shared_ptr<SuspectQueue> queue,
                                               ReviewCall review,
                                               qel::runtime::ShutdownReceiver shutdown,
                                               std::shared_ptr<const qel::clock::Clock> clock) {
  for (;;) {
    if (shutdown.value()) co_return qel_error::Status{};
    auto batch = [queue, review] { return review_batch(*queue, review); };
    auto running = qel::node::bridge::offload(std::move(batch));
    auto joined = co_await std::move(running);
    if (!joined) co_return std::unexpected(joined.error().to_error());
    auto sleeping = qel::runtime::sleep_or_shutdown(std::chrono::seconds(5), *clock, shutdown);
    if (co_await std::move(sleeping)) co_return qel_error::Status{};
  }
}

asio::awaitable<qel_error::Status> SuspectReviewer::run(
    std::shared_ptr<SuspectQueue> queue, Review review, Event event,
    qel::runtime::ShutdownReceiver shutdown, std::shared_ptr<const qel::clock::Clock> clock) {
  constexpr auto kTick = std::chrono::seconds(5);
  auto next = clock->steady_now();
  for (;;) {
    if (shutdown.value()) co_return qel_error::Status{};
    if (clock->steady_now() < next) {
      auto sleeping = qel::runtime::sleep_until_or_shutdown(next, *clock, shutdown);
      if (co_await std::move(sleeping)) co_return qel_error::Status{};
    }
    // Advances by the schedule, not from the current time: if the batch due at 0 s lasts 12 s,
    // those due at 5 s and 10 s start without a sleep and, if short, the next waits for 15 s.
    next += kTick;
    std::optional<qel_error::Error> first_error;
    for (int i = 0; i < 8; ++i) {
      auto copy = queue->pop();
      if (!copy) break;
      // The review takes the copy by reference, so `copy` has to stay alive until the answer is
      // in.
      auto reviewing = review(*copy);
      auto answer = co_await std::move(reviewing);
      if (!answer) {
        if (!first_error) first_error = answer.error();
        continue;
      }
      if (*answer) {
        if (event) event("suspect_copy_invalid");
        QEL_LOG(qel_logging::Level::Warn, "dfs.suspect_copy_invalid", {"node", copy->node_id},
                {"chunk", copy->chunk_id});
      } else if (event) {
        event("suspect_copy_not_confirmed");
      }
    }
    if (first_error) {
      QEL_LOG(qel_logging::Level::Warn, "dfs.suspect_review_retry",
              {"error", first_error->display()});
    }
  }
}

void SuspectReviewer::start(std::shared_ptr<SuspectQueue> queue, Review review, Event event,
                            qel::runtime::Services& services,
                            std::shared_ptr<const qel::clock::Clock> clock) {
  // Captures nothing, because the closure is gone once `start` returns while the coroutine may
  // still run; parameters are kept in the coroutine's own frame.
  auto loop = [](std::shared_ptr<SuspectQueue> q, Review r, Event e,
                 qel::runtime::ShutdownReceiver shutdown,
                 std::shared_ptr<const qel::clock::Clock> c) -> qel::runtime::Services::Task {
    auto running = SuspectReviewer::run(std::move(q), std::move(r), std::move(e),
                                        std::move(shutdown), std::move(c));
    co_return co_await std::move(running);
  };
  services.spawn(loop(std::move(queue), std::move(review), std::move(event), services.subscribe(),
                      std::move(clock)));
}

}  // namespace qel::node::fault::suspect
