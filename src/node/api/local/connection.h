#pragma once
// One accepted connection of the local API: the peer credentials read at
// accept and the requests of the connection in progress. At most
// kConnectionRequests run at once; later ones wait in arrival order.
// (HTTP/2 caps the open streams, but a call the client resets stays in
// progress here until its handler finishes.)
//
// Thread safety: every operation may be called from any thread.

#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>

#include "src/node/api/local/server.h"

namespace qel::node::api::local {

class Connection {
 public:
  explicit Connection(std::optional<PeerCredentials> p) : peer(p) {}
  const std::optional<PeerCredentials> peer;

  // Takes a place and returns true; otherwise keeps `start` (moved from) to
  // hand out when a place frees up, and returns false.
  bool take_or_wait(std::move_only_function<void()>& start) {
    std::lock_guard l(mu_);
    if (running_ < kConnectionRequests) {
      ++running_;
      return true;
    }
    waiting_.push_back(std::move(start));
    return false;
  }
  // Frees a place. The first waiting request takes it over: its start is
  // returned for the caller to run.
  std::optional<std::move_only_function<void()>> release() {
    std::lock_guard l(mu_);
    if (waiting_.empty()) {
      if (running_ > 0) --running_;
      return std::nullopt;
    }
    auto next = std::move(waiting_.front());
    waiting_.pop_front();
    return next;
  }
  std::size_t running() const {
    std::lock_guard l(mu_);
    return running_;
  }

 private:
  mutable std::mutex mu_;
  std::size_t running_ = 0;
  std::deque<std::move_only_function<void()>> waiting_;
};

}  // namespace qel::node::api::local
