#pragma once
// What a key-value service gives the log: the results of its operations,
// the deadline every call runs under and the asynchronous mutex of the
// log's state. Services and the log run on one strand of the runtime.

#include <fmt/format.h>

#include <asio/awaitable.hpp>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "lib/error/error.h"
#include "src/meta/store/kv_log/formats.h"

namespace qel::meta::store::kv_log {

// The strand the log and its service run on, held as an executor.
using Strand = asio::any_io_executor;
inline constexpr std::chrono::seconds kCallDeadline{30};

struct Head {
  std::optional<Bytes> tip;
  std::optional<Bytes> pointer;
  std::uint64_t term = 0;
};

struct Opened {
  Bytes layout;
  std::uint64_t term = 0;
};

// The result of a fenced write: done, changed (term matched, compared key
// did not) or fenced (with the stored term, 0 when absent).
struct Outcome {
  enum Kind { Done, Changed, Fenced } kind = Done;
  std::uint64_t term = 0;
};

using PartOwner = std::pair<std::uint64_t, std::uint64_t>;

template <typename T>
using Call = asio::awaitable<qel_error::Result<T>>;

template <typename S>
concept KvService = requires(S& s, Bytes b, std::optional<Bytes> ob, std::uint64_t n,
                             std::uint32_t i, std::string id, std::vector<Bytes> frames) {
  { S::kName } -> std::convertible_to<std::string_view>;
  { s.chunk_bytes() } -> std::same_as<std::uint64_t>;
  { s.append_budget() } -> std::same_as<std::uint64_t>;
  { s.open_writer(b) } -> std::same_as<Call<Opened>>;
  { s.term() } -> std::same_as<Call<std::uint64_t>>;
  { s.head() } -> std::same_as<Call<Head>>;
  { s.append(n, ob, b, n, frames) } -> std::same_as<Call<Outcome>>;
  { s.frames(n, n) } -> std::same_as<Call<std::vector<std::optional<Bytes>>>>;
  { s.put_chunk(id, i, b) } -> std::same_as<Call<void>>;
  { s.chunk(id, i) } -> std::same_as<Call<std::optional<Bytes>>>;
  { s.switch_checkpoint(n, ob, b) } -> std::same_as<Call<Outcome>>;
  { s.put_part(n, n, i, b) } -> std::same_as<Call<void>>;
  { s.part(n, n, i) } -> std::same_as<Call<std::optional<Bytes>>>;
  { s.part_owners() } -> std::same_as<Call<std::vector<PartOwner>>>;
  { s.delete_parts(n, n) } -> std::same_as<Call<void>>;
  { s.delete_frames_through(n) } -> std::same_as<Call<void>>;
  { s.chunk_ids() } -> std::same_as<Call<std::vector<std::string>>>;
  { s.delete_chunks(id) } -> std::same_as<Call<void>>;
};

// The calls every service declares, as the log calls them (KvService
// checks them): one list, so that the services cannot drift apart. Used in
// the public part of a service class.
#define QEL_KV_LOG_SERVICE_CALLS                                                             \
  Call<kv_log::Opened> open_writer(Bytes layout);                                            \
  Call<std::uint64_t> term();                                                                \
  Call<kv_log::Head> head();                                                                 \
  Call<kv_log::Outcome> append(std::uint64_t term, std::optional<Bytes> expected, Bytes tip, \
                               std::uint64_t first, std::vector<Bytes> frames);              \
  Call<std::vector<std::optional<Bytes>>> frames(std::uint64_t first, std::uint64_t last);   \
  Call<void> put_chunk(std::string id, std::uint32_t index, Bytes bytes);                    \
  Call<std::optional<Bytes>> chunk(std::string id, std::uint32_t index);                     \
  Call<kv_log::Outcome> switch_checkpoint(std::uint64_t term, std::optional<Bytes> expected, \
                                          Bytes next);                                       \
  Call<void> put_part(std::uint64_t owner, std::uint64_t sequence, std::uint32_t index,      \
                      Bytes bytes);                                                          \
  Call<std::optional<Bytes>> part(std::uint64_t owner, std::uint64_t sequence,               \
                                  std::uint32_t index);                                      \
  Call<std::vector<kv_log::PartOwner>> part_owners();                                        \
  Call<void> delete_parts(std::uint64_t owner, std::uint64_t sequence);                      \
  Call<void> delete_frames_through(std::uint64_t last);                                      \
  Call<std::vector<std::string>> chunk_ids();                                                \
  Call<void> delete_chunks(std::string id)

namespace detail {
// Runs `op` against a timer of `deadline`; true when `op` ended first (the
// other is cancelled and awaited either way).
asio::awaitable<bool> finish_within(asio::awaitable<void> op,
                                    std::chrono::steady_clock::duration deadline);
// Runs `op` on `executor` to its end.
asio::awaitable<void> run_on(Strand executor, asio::awaitable<void> op);

template <typename T>
asio::awaitable<void> store_into(asio::awaitable<qel_error::Result<T>> call,
                                 std::optional<qel_error::Result<T>>* out) {
  out->emplace(co_await std::move(call));
}
}  // namespace detail

// Runs a service call under a deadline; when the deadline passes first the
// call is cancelled and the result is "Meta log {name}: request deadline
// exceeded".
template <typename T>
asio::awaitable<qel_error::Result<T>> timed(std::string_view name,
                                            asio::awaitable<qel_error::Result<T>> call,
                                            std::chrono::steady_clock::duration deadline) {
  std::optional<qel_error::Result<T>> out;
  auto op = detail::store_into<T>(std::move(call), &out);
  const bool in_time = co_await detail::finish_within(std::move(op), deadline);
  if (in_time && out) co_return std::move(*out);
  co_return qel_error::fail(qel_error::code::IO_UNAVAILABLE,
                            fmt::format("Meta log {}: request deadline exceeded", name));
}

// Runs `call` on `executor` (the log's strand) and gives its result.
template <typename T>
asio::awaitable<T> on_executor(Strand executor, asio::awaitable<T> call) {
  std::optional<T> out;
  auto store = [](asio::awaitable<T> c, std::optional<T>* o) -> asio::awaitable<void> {
    o->emplace(co_await std::move(c));
  };
  auto op = store(std::move(call), &out);
  co_await detail::run_on(std::move(executor), std::move(op));
  co_return std::move(*out);
}

// A mutex for coroutines of one strand: lock waits without blocking the
// thread; waiters are admitted in order. A waiter cancelled before it was
// granted the mutex gets false and holds nothing.
class AsyncMutex {
 public:
  explicit AsyncMutex(Strand strand) : strand_(std::move(strand)) {}
  [[nodiscard]] asio::awaitable<bool> lock();
  void unlock();

 private:
  struct Waiter;
  Strand strand_;
  bool locked_ = false;
  std::deque<std::shared_ptr<Waiter>> waiters_;
};

// Releases the mutex on scope exit.
class Held {
 public:
  explicit Held(AsyncMutex* mu) : mu_(mu) {}
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
  ~Held() { release(); }
  void release() {
    if (mu_) mu_->unlock();
    mu_ = nullptr;
  }

 private:
  AsyncMutex* mu_;
};

}  // namespace qel::meta::store::kv_log
