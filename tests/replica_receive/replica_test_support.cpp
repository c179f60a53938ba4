/*
 * Builds the inputs a call handler takes from certificates and byte strings, and runs handlers
 * from a test thread as if they were synchronous. call_stream and call_unary each create a
 * PendingCall, give its completion callback to the handler and block until an outcome is stored or
 * the wait times out. ScriptedSource plays the client's stream: a test sets a hold, waits for the
 * reader to arrive there, then releases it, with one mutex and condition variable guarding the
 * position and hold state.
 */
#include "tests/replica_receive/replica_test_support.h"

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <chrono>
#include <cstdio>
#include <stdexcept>

namespace replica_test {

std::string der_of_pem_file(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "r");
  if (f == nullptr) return {};
  X509* cert = PEM_read_X509(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  if (cert == nullptr) return {};
  unsigned char* out = nullptr;
  // Given a null output pointer, i2d_X509 allocates the buffer itself, so it must be freed with
  // OPENSSL_free after the bytes are copied out.
  const int n = i2d_X509(cert, &out);
  std::string der;
  if (n > 0) der.assign(reinterpret_cast<const char*>(out), static_cast<std::size_t>(n));
  OPENSSL_free(out);
  X509_free(cert);
  return der;
}

CallInfo call_from(const std::optional<std::string>& der) {
  auto ext = std::make_shared<qel_protocol::meta::Extensions>();
  if (der) {
    qel_transport::grpc::authenticated::AuthenticatedConnection c;
    c.certificate_chain =
        std::make_shared<const std::vector<std::string>>(std::vector<std::string>{*der});
    ext->connection = std::move(c);
  }
  CallInfo info;
  info.extensions = std::move(ext);
  return info;
}

Message message_of(std::string bytes) {
  // The span below must point into this heap string and not into the parameter, which dies on
  // return; the slice receives the shared owner together with the view.
  auto owned = std::make_shared<std::string>(std::move(bytes));
  Message m;
  m.slices.push_back(
      Slice{owned, std::span<const std::uint8_t>(
                       reinterpret_cast<const std::uint8_t*>(owned->data()), owned->size())});
  return m;
}

Slice copy_slice(std::span<const std::uint8_t> bytes) {
  auto owned = std::make_shared<std::vector<std::uint8_t>>(bytes.begin(), bytes.end());
  return Slice{owned, std::span<const std::uint8_t>(owned->data(), owned->size())};
}

std::string bytes_of(const Message& m) {
  std::string out;
  for (const auto& s : m.slices) out.append(s.bytes.begin(), s.bytes.end());
  return out;
}

std::expected<std::optional<Message>, RpcStatus> ScriptedSource::next() {
  std::size_t index = 0;
  {
    std::unique_lock lock(mu_);
    index = next_;
    if (hold_ && *hold_ == index) {
      holding_ = true;
      cv_.notify_all();
      cv_.wait(lock, [&] { return !hold_ || *hold_ != index; });
      holding_ = false;
    }
  }
  // Runs without the mutex held, so the hook may itself call hold_at, release or taken without
  // deadlocking.
  if (before) before(index);
  std::lock_guard lock(mu_);
  // The position does not move at the end, so a further read reports the end again and calls the
  // hook with the same index.
  if (next_ >= messages_.size()) return std::optional<Message>();
  return std::optional<Message>(messages_[next_++]);
}

void ScriptedSource::hold_at(std::size_t index) {
  std::lock_guard lock(mu_);
  hold_ = index;
}

void ScriptedSource::release() {
  {
    std::lock_guard lock(mu_);
    hold_.reset();
  }
  cv_.notify_all();
}

void ScriptedSource::wait_held() {
  std::unique_lock lock(mu_);
  if (!cv_.wait_for(lock, std::chrono::seconds(30), [&] { return holding_; })) {
    throw std::runtime_error("the stream was never read up to its hold");
  }
}

std::size_t ScriptedSource::taken() const {
  std::lock_guard lock(mu_);
  return next_;
}

qel::node::rpc::data::ReplyDone PendingCall::done() {
  // The callback holds the shared state and not the PendingCall, so a handler that answers after
  // wait has timed out still writes to live memory.
  return [state = state_](Outcome out) {
    std::lock_guard lock(state->mu);
    if (state->out) throw std::logic_error("a call was answered twice");
    state->out.emplace(std::move(out));
    state->cv.notify_all();
  };
}

Outcome PendingCall::wait() {
  std::unique_lock lock(state_->mu);
  if (!state_->cv.wait_for(lock, std::chrono::seconds(60),
                           [&] { return state_->out.has_value(); })) {
    // A silent handler becomes an ordinary error outcome with status -1, so the test fails on its
    // checks instead of hanging.
    return std::unexpected(RpcStatus{-1, "the handler never answered", {}, {}});
  }
  return *state_->out;
}

bool PendingCall::answered() const {
  std::lock_guard lock(state_->mu);
  return state_->out.has_value();
}

Outcome call_stream(const ClientStreamHandler& handler, CallInfo info,
                    std::shared_ptr<ScriptedSource> source) {
  PendingCall call;
  handler(std::move(info), std::move(source), call.done());
  return call.wait();
}

Outcome call_unary(const UnaryHandler& handler, CallInfo info, Message request) {
  PendingCall call;
  handler(std::move(info), std::move(request), call.done());
  return call.wait();
}

}  // namespace replica_test
