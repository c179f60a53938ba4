#pragma once
// Diagnostic records of FUSE reads: a fixed table of 256 records, each taken
// by one read at its callback and finished at its reply with the read's
// outcome. Reads past the table only count as overflow.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "lib/clock/clock.h"

namespace qel::node::fuse::read_diagnostics {

inline constexpr std::size_t kRecords = 256;

enum class State : std::uint8_t { Open = 0, Succeeded = 1, Failed = 2 };

struct RecordView {
  std::uint64_t start_ns = 0;
  std::uint64_t end_ns = 0;
  State state = State::Open;
};

class ReadDiagnostics;

// One read's record; finished once, dropping it unfinished changes nothing.
class ReadDiagnosticSpan {
 public:
  ReadDiagnosticSpan() = default;
  ReadDiagnosticSpan(ReadDiagnosticSpan&& o) noexcept
      : owner_(std::exchange(o.owner_, nullptr)), slot_(o.slot_) {}
  ReadDiagnosticSpan& operator=(ReadDiagnosticSpan&& o) noexcept {
    owner_ = std::exchange(o.owner_, nullptr);
    slot_ = o.slot_;
    return *this;
  }
  ReadDiagnosticSpan(const ReadDiagnosticSpan&) = delete;
  ReadDiagnosticSpan& operator=(const ReadDiagnosticSpan&) = delete;

  bool active() const { return owner_ != nullptr; }
  void finish(bool success);

 private:
  friend class ReadDiagnostics;
  ReadDiagnosticSpan(ReadDiagnostics* owner, std::size_t slot) : owner_(owner), slot_(slot) {}
  ReadDiagnostics* owner_ = nullptr;
  std::size_t slot_ = 0;
};

// Shared by the mount and its reads; outlives every read of the mount.
class ReadDiagnostics {
 public:
  explicit ReadDiagnostics(std::shared_ptr<const qel::clock::Clock> clock);

  // Takes the next record (reset, start time set), or none past the table.
  ReadDiagnosticSpan begin();
  std::optional<RecordView> record(std::size_t slot) const;
  std::uint64_t taken() const { return next_.load(std::memory_order_relaxed); }
  std::uint64_t overflows() const { return overflows_.load(std::memory_order_relaxed); }
  std::uint64_t clock_failures() const { return clock_failures_.load(std::memory_order_relaxed); }

 private:
  friend class ReadDiagnosticSpan;
  struct Record {
    std::atomic<std::uint64_t> start_ns{0};
    std::atomic<std::uint64_t> end_ns{0};
    std::atomic<std::uint8_t> state{0};
  };
  std::uint64_t now_ns();

  std::shared_ptr<const qel::clock::Clock> clock_;
  std::array<Record, kRecords> records_;
  std::atomic<std::uint64_t> next_{0};
  std::atomic<std::uint64_t> overflows_{0};
  std::atomic<std::uint64_t> clock_failures_{0};
};

}  // namespace qel::node::fuse::read_diagnostics
