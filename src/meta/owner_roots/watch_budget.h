#pragma once
// The process-wide budget of owner-root command responses (streamed watch
// answers and polled batches): at most 16 at once, each charged a fixed
// 32 MiB against 512 MiB and living at most 30 s from its reservation. A
// handler reserves a lease before it builds its batch. A streamed batch is
// then installed in the lease's slot, and the stream reads it from there:
// the budget, not the stream, holds the commands, so when the reaper
// retires a response at its deadline its commands go with the slot even if
// the client stopped reading and the stream object lives on. Once its
// accounting fails the budget refuses everything.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "lib/clock/clock.h"
#include "lib/error/error.h"
#include "src/runtime/executor/executor.h"

namespace qel::meta::v1 {
class RootCommand;
}

namespace qel::meta::watch {

struct BudgetLimits {
  std::size_t slots = 16;
  std::uint64_t byte_capacity = 536870912ull;
  std::uint64_t charge = 33554432ull;
  std::chrono::nanoseconds lifetime = std::chrono::seconds(30);
  std::chrono::nanoseconds reap_interval = std::chrono::milliseconds(100);
};

// The size bound of one response: at most 16,384 commands and 16 MiB, the
// charge being 65,536, 224 a command, and a command's texts with 4 bytes a
// right. Changes nothing.
qel_error::Result<std::uint64_t> wire_charge(const std::vector<v1::RootCommand>& batch);

class Budget;
class ResponseStream;

// A reserved slot, owned by one handler; dropping it releases the slot
// (nothing when the reaper already retired it).
class Lease {
 public:
  Lease(Lease&& other) noexcept;
  Lease& operator=(Lease&& other) noexcept;
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  ~Lease();

  std::chrono::steady_clock::time_point deadline() const { return deadline_; }
  // The budget can no longer account for its slots.
  bool budget_failed() const;

  // Installs the batch in the slot and hands the slot to the stream. On a
  // failure the batch is dropped and the slot released. Never blocks.
  [[nodiscard]] qel_error::Result<ResponseStream> stream(std::vector<v1::RootCommand> batch) &&;

 private:
  friend class Budget;
  friend class ResponseStream;
  Lease(std::shared_ptr<Budget> budget, std::size_t slot, std::uint64_t generation,
        std::chrono::steady_clock::time_point deadline);
  void drop();

  std::shared_ptr<Budget> budget_;  // null once dropped or handed on
  std::size_t slot_ = 0;
  std::uint64_t generation_ = 0;
  std::chrono::steady_clock::time_point deadline_{};
};

// The commands of one installed response, read from its slot one by one.
class ResponseStream {
 public:
  enum class Next { Command, Error, End };

  ResponseStream(ResponseStream&&) noexcept = default;
  ResponseStream& operator=(ResponseStream&&) noexcept = default;

  // The next command into `out` (Command), the error that ends the stream
  // into `error` (Error, once), or End. A stream that ended or failed has
  // released its slot; later calls give End. Never blocks.
  Next next(v1::RootCommand& out, qel_error::Error& error);

 private:
  friend class Lease;
  explicit ResponseStream(Lease lease) : lease_(std::move(lease)) {}

  Lease lease_;
  bool finished_ = false;
};

class Budget final : public std::enable_shared_from_this<Budget> {
 public:
  // The standard budget. The reaper runs on `executor`, started by the
  // first reservation; deadlines are read from `clock`.
  static std::shared_ptr<Budget> standard(qel::runtime::Executor executor,
                                          std::shared_ptr<const qel::clock::Clock> clock);
  static std::shared_ptr<Budget> create(qel::runtime::Executor executor,
                                        std::shared_ptr<const qel::clock::Clock> clock,
                                        BudgetLimits limits);
  ~Budget();

  // A reserved slot, or the reason there is none. Never blocks.
  [[nodiscard]] qel_error::Result<Lease> reserve();
  // Retires installed responses whose deadline has passed, with their
  // commands.
  [[nodiscard]] qel_error::Status reap();

  const qel::clock::Clock& clock() const { return *clock_; }
  bool failed() const { return failed_.load(std::memory_order_acquire); }
  std::uint64_t bytes_in_use() const;
  std::size_t slots_in_use() const;
  // Commands held by installed responses, not yet read.
  std::size_t queued_commands() const;

 private:
  friend class Lease;
  friend class ResponseStream;
  struct Registry;

  Budget(qel::runtime::Executor executor, std::shared_ptr<const qel::clock::Clock> clock,
         BudgetLimits limits);
  void release(std::size_t slot, std::uint64_t generation);
  void start_reaper();
  bool spent(std::chrono::steady_clock::time_point deadline) const;

  qel::runtime::Executor executor_;
  std::shared_ptr<const qel::clock::Clock> clock_;
  BudgetLimits limits_;
  std::atomic<bool> failed_{false};
  std::atomic<bool> reaper_started_{false};
  std::unique_ptr<Registry> registry_;
};

}  // namespace qel::meta::watch
