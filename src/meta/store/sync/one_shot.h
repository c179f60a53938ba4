#pragma once
// A one-shot reply channel: the sender delivers one value, once. The
// receiver either waits for it or registers a callback that runs with it
// (on the sender's thread, or at once when the value is already there), so
// an asynchronous caller need not hold a thread while it waits. A sender
// dropped without a value delivers "no value" (std::nullopt).

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace qel::meta::store::sync {

template <typename T>
class OneShot {
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    std::optional<T> value;
    std::move_only_function<void(std::optional<T>)> callback;
  };

 public:
  class Sender {
   public:
    Sender() = default;
    explicit Sender(std::shared_ptr<Shared> s) : s_(std::move(s)) {}
    Sender(Sender&&) noexcept = default;
    Sender& operator=(Sender&& o) noexcept {
      if (this != &o) {
        finish(std::nullopt);
        s_ = std::move(o.s_);
      }
      return *this;
    }
    ~Sender() { finish(std::nullopt); }

    // True while a receiver may still take the value.
    [[nodiscard]] bool valid() const { return s_ != nullptr; }
    void send(T value) { finish(std::optional<T>(std::move(value))); }

   private:
    void finish(std::optional<T> v) {
      if (!s_) return;
      auto s = std::move(s_);
      std::move_only_function<void(std::optional<T>)> cb;
      {
        std::lock_guard lock(s->mu);
        if (s->done) return;
        s->done = true;
        if (s->callback) {
          cb = std::move(s->callback);
        } else {
          s->value = std::move(v);
        }
      }
      if (cb) {
        cb(std::move(v));
      } else {
        s->cv.notify_all();
      }
    }
    std::shared_ptr<Shared> s_;
  };

  class Receiver {
   public:
    Receiver() = default;
    explicit Receiver(std::shared_ptr<Shared> s) : s_(std::move(s)) {}

    // Blocks until the value arrives or the sender is dropped.
    std::optional<T> wait() {
      std::unique_lock lock(s_->mu);
      s_->cv.wait(lock, [&] { return s_->done; });
      return std::move(s_->value);
    }

    // Waits until the deadline; true (with `out` set to the value or
    // nullopt) when the sender has finished.
    [[nodiscard]] bool wait_until(std::chrono::steady_clock::time_point deadline,
                                  std::optional<T>& out) {
      std::unique_lock lock(s_->mu);
      if (!s_->cv.wait_until(lock, deadline, [&] { return s_->done; })) return false;
      out = std::move(s_->value);
      return true;
    }
    // The same for at most `d`.
    [[nodiscard]] bool wait_for(std::chrono::nanoseconds d, std::optional<T>& out) {
      std::unique_lock lock(s_->mu);
      if (!s_->cv.wait_for(lock, d, [&] { return s_->done; })) return false;
      out = std::move(s_->value);
      return true;
    }

    // Runs `cb` once with the value (or nullopt): at once if it is already
    // there, otherwise on the thread that completes the sender.
    void on_complete(std::move_only_function<void(std::optional<T>)> cb) {
      std::optional<T> ready;
      {
        std::lock_guard lock(s_->mu);
        if (!s_->done) {
          s_->callback = std::move(cb);
          return;
        }
        ready = std::move(s_->value);
      }
      cb(std::move(ready));
    }

   private:
    std::shared_ptr<Shared> s_;
  };

  static std::pair<Sender, Receiver> make() {
    auto s = std::make_shared<Shared>();
    return {Sender(s), Receiver(s)};
  }
};

}  // namespace qel::meta::store::sync
