/*
 * Decides whether DFS bytes may be read and published, from one fixed epoch, one movable expiry
 * and a stop flag. A reader takes a snapshot before it works and hands it back to be checked
 * afterwards, while renewals move the expiry or end the authority. Nothing here clears the stop
 * flag, so a new epoch needs a new object.
 */
#include "src/node/read/engine/authority.h"

#include "src/node/read/engine/records.h"

namespace qel::node::read::engine::authority {

std::shared_ptr<LocalReadAuthority> LocalReadAuthority::unbounded(
    std::shared_ptr<const qel::clock::Clock> clock) {
  return create(0, std::nullopt, std::move(clock));
}

std::shared_ptr<LocalReadAuthority> LocalReadAuthority::create(
    std::uint64_t epoch, std::optional<Instant> expires_at,
    std::shared_ptr<const qel::clock::Clock> clock) {
  return std::make_shared<LocalReadAuthority>(epoch, expires_at, std::move(clock));
}

qel_error::Result<ReadAuthoritySnapshot> LocalReadAuthority::snapshot() const {
  if (stopped_.load()) return std::unexpected(denied("DFS read authority has stopped"));
  const auto expires_at = decode(expires_at_.load());
  if (expires_at && clock_->steady_now() >= *expires_at) {
    return std::unexpected(denied("DFS read authority expired"));
  }
  return ReadAuthoritySnapshot{epoch_, expires_at};
}

qel_error::Status LocalReadAuthority::check_snapshot(const ReadAuthoritySnapshot& snapshot) const {
  auto fresh = this->snapshot();
  if (!fresh) return std::unexpected(std::move(fresh).error());
  // The fresh snapshot covers the live expiry, and this test covers the one the reader started
  // with. A snapshot that expires at 100 fails here at 150 even after a renewal to 200.
  if (fresh->epoch == snapshot.epoch &&
      (!snapshot.expires_at || clock_->steady_now() < *snapshot.expires_at)) {
    return {};
  }
  return std::unexpected(denied("DFS read authority changed or expired before publication"));
}

qel_error::Status LocalReadAuthority::refresh(std::uint64_t epoch, Instant expires_at) {
  std::lock_guard lock(mu_);
  if (stopped_.load()) return std::unexpected(denied("DFS read authority has stopped"));
  const Instant now = clock_->steady_now();
  const auto current = decode(expires_at_.load());
  // A late renewal cannot revive the authority: with a current expiry of 100, a call at 100 that
  // offers 200 stops it.
  if (now >= expires_at || (current && now >= *current)) {
    stopped_.store(true);
    return std::unexpected(denied("DFS read authority expired"));
  }
  if (epoch == epoch_) {
    expires_at_.store(encode(expires_at));
    return {};
  }
  stopped_.store(true);
  return std::unexpected(denied("DFS read authority epoch changed"));
}

void LocalReadAuthority::stop() {
  std::lock_guard lock(mu_);
  stopped_.store(true);
}

}  // namespace qel::node::read::engine::authority
