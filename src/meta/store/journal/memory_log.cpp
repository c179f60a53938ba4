/*
 * Keeps encoded frames in a deque under one mutex and treats them as a chain that can be extended,
 * replayed and cut at a checkpoint. The coroutines first go through lock, which refuses a poisoned
 * state or a different term. A writer takes the tip from status, may ask can_append about space,
 * then hands that tip to append_and_sync, which accepts it only while it is still current.
 * Installing a checkpoint moves the base up to its anchor and drops the frames before it; recovery
 * replays the rest from that base.
 */
#include "src/meta/store/journal/memory_log.h"

#include <fmt/format.h>

#include <asio/co_spawn.hpp>
#include <asio/use_awaitable.hpp>
#include <exception>

#include "src/meta/store/journal/errors.h"
#include "src/meta/store/records/image.h"
#include "src/runtime/executor/executor_asio.h"

namespace qel::meta::store::journal {

namespace code = qel_error::code;
using qel_error::Result;
using qel_error::Status;

namespace {
std::unexpected<qel_error::Error> poisoned_error() {
  return qel_error::fail(code::IO_UNAVAILABLE, "memory log poisoned");
}
// The blocking part of a checkpoint installation; its arguments live in the
// coroutine frame.
asio::awaitable<Status> install_task(std::shared_ptr<MemoryShared> shared, StoreIdentity identity,
                                     std::uint64_t term, std::uint64_t bound, LogTip anchor,
                                     std::vector<std::uint8_t> image) {
  co_return install_memory_checkpoint(*shared, identity, term, bound, kMemoryCheckpointLimit,
                                      anchor, std::move(image));
}
}  // namespace

Result<std::shared_ptr<MemoryLog>> MemoryLog::create(std::uint64_t record_max,
                                                     std::uint64_t batch_max, std::uint64_t wal_max,
                                                     qel::runtime::Executor blocking) {
  auto identity = QEL_TRY(StoreIdentity::create());
  // The limits must nest as record_max <= batch_max <= wal_max, so 1000, 2000, 1999 is refused for
  // its last pair.
  if (record_max < 256 || record_max > 4294967295ull || batch_max < record_max ||
      wal_max < batch_max) {
    return std::unexpected(invalid_log("invalid finite record/batch/WAL limits"));
  }
  return std::shared_ptr<MemoryLog>(
      new MemoryLog(identity, record_max, batch_max, wal_max, std::move(blocking)));
}

// Returns the guard itself, so the mutex stays held as long as the caller keeps the result. Both
// error returns destroy the guard and release the mutex.
Result<std::unique_lock<std::mutex>> MemoryLog::lock(MemoryShared& shared, std::uint64_t term) {
  std::unique_lock<std::mutex> g(shared.mu);
  if (shared.poisoned) return poisoned_error();
  if (shared.state.term != term) return std::unexpected(fenced(term, shared.state.term));
  return g;
}

asio::awaitable<Status> MemoryLog::health() {
  // The guard lives in the coroutine frame. Nothing may co_await while it is held, or the
  // coroutine could resume on another thread and unlock a mutex that thread does not own.
  auto g = lock(*shared_, term_);
  if (!g) co_return std::unexpected(std::move(g).error());
  co_return Status{};
}

asio::awaitable<Result<LogStatus>> MemoryLog::status() {
  auto g = lock(*shared_, term_);
  if (!g) co_return std::unexpected(std::move(g).error());
  const MemoryState& s = shared_->state;
  co_return LogStatus{s.tip, s.base, s.bytes};
}

asio::awaitable<Result<bool>> MemoryLog::can_append(WriterTip writer, std::uint64_t bytes) {
  auto g = lock(*shared_, term_);
  if (!g) co_return std::unexpected(std::move(g).error());
  const MemoryState& s = shared_->state;
  // lock compared this log's own term; this compares the term the writer claims.
  if (writer.term != s.term) co_return std::unexpected(fenced(writer.term, s.term));
  if (!(writer.tip == s.tip))
    co_return std::unexpected(unavailable("memory admission tip changed"));
  std::uint64_t sum = 0;
  // An overflowing sum means no room instead of wrapping: 100 stored bytes plus UINT64_MAX would
  // otherwise look like 99. The answer can be outdated once the lock is released, so
  // append_and_sync checks again.
  co_return !__builtin_add_overflow(s.bytes, bytes, &sum) && sum <= wal_max_;
}

asio::awaitable<Result<LogTip>> MemoryLog::append_and_sync(WriterTip writer,
                                                           std::vector<records::Record> records) {
  auto g = lock(*shared_, term_);
  if (!g) co_return std::unexpected(std::move(g).error());
  MemoryState& s = shared_->state;
  if (writer.term != s.term) co_return std::unexpected(fenced(writer.term, s.term));
  // Of two writers that read the same tip, the first to get here moves it and the second is
  // refused, so it must read the status again.
  if (!(writer.tip == s.tip)) {
    co_return std::unexpected(unavailable("log compare-and-append tip changed"));
  }
  // Encoding comes before any change to the state, so a batch that fails to encode leaves the log
  // as it was.
  auto batch = encode_batch(identity_, writer, std::move(records), limits());
  if (!batch) co_return std::unexpected(std::move(batch).error());
  std::uint64_t sum = 0;
  if (__builtin_add_overflow(s.bytes, batch->bytes, &sum) || sum > wal_max_) {
    co_return qel_error::fail(code::IO_CAPACITY, "memory WAL byte budget exhausted");
  }
  // Tip and byte count stay untouched until every frame is stored, so undoing a failed append only
  // means cutting the deque back to this length.
  const std::size_t before = s.frames.size();
  try {
    for (auto& f : batch->frames) s.frames.push_back(std::move(f));
  } catch (...) {
    // Undo the partial append; if even that fails the state is unknown.
    try {
      s.frames.resize(before);
    } catch (...) {
      shared_->poisoned = true;
    }
    co_return qel_error::fail(code::IO_OUT_OF_MEMORY, "allocate Meta log frame");
  }
  s.tip = batch->tip;
  s.bytes = sum;
  co_return batch->tip;
}

// The caller must hold the mutex. Each frame is decoded against the position reached by the one
// before it, starting at the base.
Result<RecoveredLog> MemoryLog::recover_locked() {
  const MemoryState& s = shared_->state;
  RecoveredLog out;
  LogTip pos = s.base;
  std::uint64_t revision = s.revision_at_base;
  std::uint64_t prev_term = 0;
  out.records.reserve(s.frames.size());
  for (const auto& f : s.frames) {
    auto d = QEL_TRY(decode_frame(identity_, pos, f, record_max_));
    prev_term = QEL_TRY(chain_term(prev_term, d.term, s.term));
    // Records must join without gaps: after one that ends at revision 1, a record starting at 5 is
    // refused.
    if (d.record.start_revision() != revision) {
      return std::unexpected(invalid_log("memory replay revision gap"));
    }
    revision = d.record.end_revision();
    pos = d.tip;
    out.records.push_back(std::move(d.record));
  }
  // Catches frames missing from the end, which the loop cannot notice because the remaining ones
  // still link up.
  if (!(pos == s.tip)) return std::unexpected(invalid_log("memory log tip mismatch"));
  out.checkpoint = s.checkpoint;
  out.tip = pos;
  out.term = s.term;
  return out;
}

asio::awaitable<Result<RecoveredLog>> MemoryLog::recover() {
  auto g = lock(*shared_, term_);
  if (!g) co_return std::unexpected(std::move(g).error());
  // Replay only reads the state, so running out of memory here does not poison the log.
  try {
    co_return recover_locked();
  } catch (const std::bad_alloc&) {
    co_return qel_error::fail(code::IO_OUT_OF_MEMORY, "memory log recovery allocation failed");
  }
}

asio::awaitable<Status> MemoryLog::install_checkpoint(LogTip anchor,
                                                      std::vector<std::uint8_t> image) {
  {
    // A cheap early refusal. The block ends before the co_await so the mutex is free when the task
    // needs it; the task repeats both checks because the state may change in between.
    auto g = lock(*shared_, term_);
    if (!g) co_return std::unexpected(std::move(g).error());
  }
  // The task owns the shared state, so it outlives an abandoned wait.
  Status result;
  try {
    result = co_await asio::co_spawn(
        qel::runtime::unwrap(blocking_),
        install_task(shared_, identity_, term_, record_max_, anchor, std::move(image)),
        asio::use_awaitable);
  } catch (const std::exception& e) {
    result =
        qel_error::fail(code::IO_UNAVAILABLE, fmt::format("memory checkpoint task: {}", e.what()));
  } catch (...) {
    result = qel_error::fail(code::IO_UNAVAILABLE, "memory checkpoint task: ended abnormally");
  }
  co_return result;
}

Status install_memory_checkpoint(MemoryShared& shared, const StoreIdentity& identity,
                                 std::uint64_t term, std::uint64_t bound, std::uint64_t limit,
                                 LogTip anchor, std::vector<std::uint8_t> image) {
  if (limit < 256) return std::unexpected(invalid_log("invalid finite checkpoint limits"));
  // Validate before taking the lock, so appends are not held up by it.
  const std::uint64_t revision = QEL_TRY(records::StateImage::validate_encoded(image, limit));

  std::unique_lock<std::mutex> g(shared.mu);
  if (shared.poisoned) return poisoned_error();
  MemoryState& s = shared.state;
  if (s.term != term) return std::unexpected(fenced(term, s.term));
  // Also keeps the subtraction below from wrapping. An anchor equal to the base is allowed and
  // gives k = 0.
  if (anchor.sequence > s.tip.sequence || anchor.sequence < s.base.sequence) {
    return std::unexpected(invalid_log("memory checkpoint position invalid"));
  }
  // With base 2, tip 5 and anchor 4, k is 2: the frames for sequences 3 and 4 are covered and one
  // stays.
  const std::uint64_t k = anchor.sequence - s.base.sequence;
  if (s.frames.size() < k) return std::unexpected(invalid_log("memory checkpoint missing prefix"));
  LogTip pos = s.base;
  std::uint64_t reached = s.revision_at_base;
  std::uint64_t sum = 0;
  for (std::uint64_t i = 0; i < k; ++i) {
    const auto& f = s.frames[i];
    auto d = QEL_TRY(decode_frame(identity, pos, f, bound));
    if (d.record.start_revision() != reached) {
      return std::unexpected(invalid_log("memory checkpoint revision gap"));
    }
    if (__builtin_add_overflow(sum, f.size(), &sum)) {
      return std::unexpected(invalid_log("memory checkpoint byte charge overflow"));
    }
    pos = d.tip;
    reached = d.record.end_revision();
  }
  // The replayed prefix must end at the anchor's exact sequence and hash, and at the revision the
  // image itself holds.
  if (!(pos == anchor) || reached != revision) {
    return std::unexpected(invalid_log("memory checkpoint anchor/revision mismatch"));
  }
  // Reached only when the anchor is still the current base. Installing an identical image again
  // passes and drops no frames.
  if (s.checkpoint && s.checkpoint->anchor == anchor && s.checkpoint->image != image) {
    return std::unexpected(invalid_log("same checkpoint position has different state"));
  }
  if (s.bytes < sum) return std::unexpected(invalid_log("memory checkpoint byte charge underflow"));
  // Commit: nothing above changed the state.
  s.checkpoint = RecoveryPoint{std::move(image), anchor};
  // The frames left over link to the anchor, so base, its revision and the byte count must change
  // under the same lock.
  s.frames.erase(s.frames.begin(), s.frames.begin() + static_cast<std::ptrdiff_t>(k));
  s.bytes -= sum;
  s.base = anchor;
  s.revision_at_base = revision;
  return {};
}

}  // namespace qel::meta::store::journal
