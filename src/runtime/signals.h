#pragma once
// Process shutdown signals. SIGTERM and SIGINT are blocked in every thread
// (the entry point blocks them in the main thread before any other thread
// starts, so every later thread inherits the mask) and received by one
// thread, "qel-shutdown-signals", which hands each one to every current
// subscriber. The thread runs while at least one subscription exists.

#include <asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string_view>

#include "lib/error/error.h"

namespace qel::runtime {

// Blocks SIGTERM and SIGINT in the calling thread. The entry points call it
// first, before anything can start a thread.
qel_error::Result<void> block_shutdown_signals();

// A registration with the signal thread; dropping it unregisters. When the
// last one goes, the signal thread is stopped and joined (so never drop one
// from inside a signal callback).
class SignalSubscription {
 public:
  using Callback = std::function<void(int signo)>;

  // Registers `callback`, starting the signal thread when none runs. Returns
  // only once the thread listens for SIGTERM and SIGINT. The callback runs
  // on the signal thread and must not block.
  static qel_error::Result<SignalSubscription> subscribe(Callback callback);

  SignalSubscription(SignalSubscription&& other) noexcept;
  SignalSubscription& operator=(SignalSubscription&& other) noexcept;
  SignalSubscription(const SignalSubscription&) = delete;
  SignalSubscription& operator=(const SignalSubscription&) = delete;
  ~SignalSubscription();

 private:
  explicit SignalSubscription(std::uint64_t id) : id_(id) {}
  void release();
  std::uint64_t id_ = 0;  // 0: released
};

// A listener for asynchronous code: `wait` completes at the first of the
// chosen signals that arrives after the listener was made.
class SignalListener {
 public:
  static qel_error::Result<SignalListener> listen(std::initializer_list<int> signals);

  // Keeps the listener registered until it completes.
  asio::awaitable<void> wait() const;
  // Whether one of the signals arrived.
  bool fired() const;

 private:
  struct Impl;
  explicit SignalListener(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

}  // namespace qel::runtime
