#pragma once
// The log-backend interface of the metadata store. The first four
// operations answer at once; the others are awaited on the runtime, may be
// called concurrently, and take the backend by shared reference.

#include <asio/awaitable.hpp>
#include <cstdint>
#include <vector>

#include "lib/error/error.h"
#include "src/meta/store/journal/log_types.h"

namespace qel::meta::store::journal {

class MetaLog {
 public:
  virtual ~MetaLog() = default;

  virtual Persistence persistence() const = 0;
  virtual AppendLimits limits() const = 0;
  virtual CheckpointLimits checkpoint_limits() const = 0;
  virtual bool supports_checkpoint() const = 0;

  virtual asio::awaitable<qel_error::Status> health() = 0;
  virtual asio::awaitable<qel_error::Result<RecoveredLog>> recover() = 0;
  virtual asio::awaitable<qel_error::Result<LogStatus>> status() = 0;
  virtual asio::awaitable<qel_error::Result<bool>> can_append(WriterTip writer,
                                                              std::uint64_t bytes) = 0;
  virtual asio::awaitable<qel_error::Status> install_checkpoint(
      LogTip anchor, std::vector<std::uint8_t> image) = 0;
  virtual asio::awaitable<qel_error::Result<LogTip>> append_and_sync(
      WriterTip writer, std::vector<log::Record> records) = 0;
};

}  // namespace qel::meta::store::journal
