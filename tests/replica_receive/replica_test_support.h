#pragma once
// What the replica receive tests share: calls on a handler of the call
// shapes with a scripted request stream, the connection information of a
// peer certificate, and the node-id map of the test's certificates.

#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "src/node/rpc/data/call.h"

namespace replica_test {

using qel::node::rpc::data::CallInfo;
using qel::node::rpc::data::ClientStreamHandler;
using qel::node::rpc::data::Message;
using qel::node::rpc::data::RpcStatus;
using qel::node::rpc::data::Slice;
using qel::node::rpc::data::StreamSource;
using qel::node::rpc::data::UnaryHandler;
using Outcome = std::expected<Message, RpcStatus>;

// The DER bytes of the certificate in a PEM file ("" when unreadable).
std::string der_of_pem_file(const std::string& path);

// The connection information of a caller presenting `der` (none: no
// certificate at all).
CallInfo call_from(const std::optional<std::string>& der);

Message message_of(std::string bytes);
Slice copy_slice(std::span<const std::uint8_t> bytes);
std::string bytes_of(const Message& m);

// A request stream of fixed messages. `before(i)` runs before message i is
// handed out (i == size: before the end); `hold_at`, when set, makes the
// stream wait at that index until `release` is called.
class ScriptedSource final : public StreamSource {
 public:
  explicit ScriptedSource(std::vector<Message> messages) : messages_(std::move(messages)) {}
  std::expected<std::optional<Message>, RpcStatus> next() override;
  void hold_at(std::size_t index);
  void release();
  // Blocks until the consumer waits at the held index.
  void wait_held();
  std::size_t taken() const;
  std::function<void(std::size_t)> before;

 private:
  std::vector<Message> messages_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::size_t next_ = 0;
  std::optional<std::size_t> hold_;
  bool holding_ = false;
};

// A call in flight; `wait` blocks (bounded) until the handler answered.
class PendingCall {
 public:
  qel::node::rpc::data::ReplyDone done();
  Outcome wait();
  bool answered() const;

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<Outcome> out;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

Outcome call_stream(const ClientStreamHandler& handler, CallInfo info,
                    std::shared_ptr<ScriptedSource> source);
Outcome call_unary(const UnaryHandler& handler, CallInfo info, Message request);

}  // namespace replica_test
