#include "src/node/fault/suspect.h"

#include <vector>

#include "lib/logging/logging.h"
#include "src/node/bridge/bridge.h"

namespace qel::node::fault::suspect {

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
  if (it != cooldown_.end() && now - it->second < kCooldown) return std::nullopt;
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

}  // namespace qel::node::fault::suspect
