#pragma once
// How the metadata server's handlers start their work. A method that does
// not wait (a read answered from the store's committed state, a refused
// request) is answered on the gRPC thread that received it, without a hop
// to the runtime and back; a method that waits (a commit going to the log)
// resumes on the runtime once its wait is over, as before. For .cpp files:
// it brings in the coroutine types.

#include <asio/awaitable.hpp>
#include <utility>

#include "lib/protocol/meta/envelope.h"
#include "src/runtime/executor/executor.h"

namespace qel::meta::rpc {

// Runs `body` on the calling thread until it first waits for something
// completed elsewhere; from there on it runs on `executor`. Work that `body`
// posts to its own executor while it runs here (its completion among it)
// runs on this thread right after `body` yields, in order and up to a
// bound, then on `executor`. An exception that leaves `body` reaches the
// runtime as it would from a completion handler. Returns once `body` has
// finished or waits; may be called from any thread.
void spawn_caller_first(const qel::runtime::Executor& executor, asio::awaitable<void> body);

// Runs a method's body and completes `done` once with its outcome, or, when
// the body threw, with INTERNAL and `failure` (a literal: the service's own
// text).
template <class Rep>
asio::awaitable<void> run_to_done(asio::awaitable<qel_protocol::meta::Outcome<Rep>> op,
                                  qel_protocol::meta::Done<Rep> done, const char* failure) {
  qel_protocol::meta::Outcome<Rep> out =
      std::unexpected(qel_protocol::meta::RpcStatus{13, failure, {}, {}});
  try {
    auto finished = co_await std::move(op);
    out = std::move(finished);
  } catch (...) {
  }
  done(std::move(out));
}

}  // namespace qel::meta::rpc
