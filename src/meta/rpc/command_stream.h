#pragma once
// The reply body of the streamed root-command watch: an owned, pollable
// stream whose items are RootCommand messages or a status that ends it.

#include <functional>
#include <memory>

#include "lib/protocol/meta/envelope.h"
#include "qel/meta/v1/owner_roots.pb.h"

namespace qel_protocol::meta::owner_roots_server {

struct Poll {
  enum class Kind { Pending, Command, Status, End };
  Kind kind = Kind::Pending;
  qel::meta::v1::RootCommand command;  // Kind::Command
  RpcStatus status;                    // Kind::Status

  static Poll pending() { return {}; }
  static Poll end() { return Poll{Kind::End, {}, {}}; }
  static Poll item(qel::meta::v1::RootCommand c) { return Poll{Kind::Command, std::move(c), {}}; }
  static Poll failed(RpcStatus s) { return Poll{Kind::Status, {}, std::move(s)}; }
};

// Polled by one task at a time, possibly from different threads. `poll`
// returns the next item when one is ready; on Pending it keeps `wake` and
// calls it once, from any thread and possibly before `poll` returns, when
// polling again can make progress (a later poll replaces an unused wake).
// After Status or End it is not polled again. Destroying the stream tells its
// producer that nobody reads on.
class RootCommandStream {
 public:
  virtual ~RootCommandStream() = default;
  virtual Poll poll(std::function<void()> wake) = 0;
};

struct StreamResponse {
  std::unique_ptr<RootCommandStream> stream;
  Metadata metadata;
};

using StreamOutcome = std::expected<StreamResponse, RpcStatus>;
using StreamDone = std::move_only_function<void(StreamOutcome)>;

}  // namespace qel_protocol::meta::owner_roots_server
