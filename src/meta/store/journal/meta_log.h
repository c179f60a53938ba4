#pragma once
// The log-backend interface of the metadata store: the memory log, the
// local-file log and the key-value log implement it; the store engine holds
// one by shared_ptr and is its only appender.
//
// Common rules for every operation:
// - Concurrency: a backend accepts concurrent calls of all operations from
//   any thread and serialises internally what must be serialised. The engine
//   issues appends (can_append, append_and_sync) from its one commit loop
//   only; status, install_checkpoint and health may overlap with them.
// - Blocking: the four constant queries return at once and never block.
//   The awaitable operations never block the runtime thread that awaits
//   them; slow work (file I/O, fdatasync, remote calls) runs on the blocking
//   pool or the network and suspends the caller until it completes. How long
//   is the backend's: the memory log answers without suspending for long,
//   durable backends take the time of their sync or remote round trip, and
//   each backend bounds its remote calls with its own deadlines.
// - Lifetime: every argument is an owned value taken by value, so it lives in
//   the coroutine frame until the operation completes; the caller keeps only
//   the backend itself alive (its shared_ptr) until the awaited operation
//   has finished.
// - Errors travel as values; nothing throws.
#include <asio/awaitable.hpp>
#include <cstdint>
#include <vector>

#include "lib/error/error.h"
#include "src/meta/store/journal/log_types.h"

namespace qel::meta::store::journal {

class MetaLog {
 public:
  virtual ~MetaLog() = default;

  // The backend's durability class; a constant. Never blocks.
  [[nodiscard]] virtual Persistence persistence() const = 0;
  // The append limits the backend announces; a constant the engine validates
  // at opening and never exceeds. Never blocks.
  [[nodiscard]] virtual AppendLimits limits() const = 0;
  // The largest checkpoint image the backend accepts; a constant. Never
  // blocks.
  [[nodiscard]] virtual CheckpointLimits checkpoint_limits() const = 0;
  // Whether install_checkpoint is available; a constant. Never blocks.
  [[nodiscard]] virtual bool supports_checkpoint() const = 0;

  // Success when the backend can serve appends now, else the backend's error
  // (poisoned, fenced, its remote store unreachable). Suspends for at most
  // one probe of the backend.
  [[nodiscard]] virtual asio::awaitable<qel_error::Status> health() = 0;
  // The installed checkpoint (if any) and every record after its anchor in
  // chain order, each frame checked against the store identity and the
  // chain, with the tip after the last record and the current writer term.
  // Called once at opening, before any append; suspends while the backend
  // reads its whole log.
  [[nodiscard]] virtual asio::awaitable<qel_error::Result<RecoveredLog>> recover() = 0;
  // A read-only snapshot: the tip, the installed checkpoint's anchor and the
  // frame bytes after it. Suspends for at most one read of the backend's
  // bookkeeping.
  [[nodiscard]] virtual asio::awaitable<qel_error::Result<LogStatus>> status() = 0;
  // Whether `bytes` framed bytes appended after `writer` would fit: false
  // (not an error) when the log lacks capacity; `fenced` when the writer's
  // term is not current; an error when the log's tip differs from
  // `writer.tip`. Writes nothing; suspends for at most one capacity check.
  [[nodiscard]] virtual asio::awaitable<qel_error::Result<bool>> can_append(
      WriterTip writer, std::uint64_t bytes) = 0;
  // Makes (`anchor`, `image`) the new recovery start after validating the
  // image and the anchor against the chain; may then discard the frames up
  // to the anchor. The same image at the installed anchor is accepted again
  // without effect. A failure changes nothing. Takes the image over; may run
  // while appends continue; suspends while the image is validated and made
  // durable.
  [[nodiscard]] virtual asio::awaitable<qel_error::Status> install_checkpoint(
      LogTip anchor, std::vector<std::uint8_t> image) = 0;
  // Appends `records` (taken over) as frames after `writer` and completes
  // only when they are durable for the backend's persistence class; the
  // result is the tip of the last frame appended. Writes nothing and fails
  // when the term is not current (`fenced`) or the log's tip differs from
  // `writer.tip`; IO_CAPACITY when the frames do not fit. After any other
  // failure the caller cannot tell whether the records were written.
  // Suspends for the backend's write and sync.
  [[nodiscard]] virtual asio::awaitable<qel_error::Result<LogTip>> append_and_sync(
      WriterTip writer, std::vector<records::Record> records) = 0;
};

}  // namespace qel::meta::store::journal
