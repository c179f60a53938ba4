#pragma once
// The size-rotating log file. Writing appends; each flush checks the size
// and, at the limit, renames the file to "<name>.<secs>.<nanos9>.<seq>" and
// opens a fresh one, then asks retention for a cleanup pass.

#include <cstdint>
#include <string>
#include <string_view>

#include "lib/clock/clock.h"
#include "lib/error/error.h"
#include "lib/logging/retention.h"

namespace qel_logging::file_writer {

class RotatingFileWriter {
 public:
  // Creates missing parent directories (0777 before the umask) and opens or
  // continues the file (0666, append); the present length is the current
  // size. Rotated names take their time from `clock`'s wall time.
  static qel_error::Result<RotatingFileWriter> open(
      std::string path, std::uint64_t max_file_size, retention::RetentionHandle retention,
      std::shared_ptr<const qel::clock::Clock> clock = qel::clock::system_clock());

  RotatingFileWriter(RotatingFileWriter&&) noexcept;
  RotatingFileWriter& operator=(RotatingFileWriter&&) noexcept;
  RotatingFileWriter(const RotatingFileWriter&) = delete;
  RotatingFileWriter& operator=(const RotatingFileWriter&) = delete;
  ~RotatingFileWriter();

  // Appends all of `data`; the current size grows by what was written.
  qel_error::Status write(std::string_view data);
  // Rotation check (see above).
  qel_error::Status flush();

  std::uint64_t current_size() const { return current_size_; }
  std::uint64_t sequence() const { return sequence_; }

 private:
  RotatingFileWriter() = default;

  retention::RetentionHandle retention_;
  std::shared_ptr<const qel::clock::Clock> clock_;
  std::string path_;
  std::uint64_t current_size_ = 0;
  std::uint64_t max_file_size_ = 0;
  std::uint64_t sequence_ = 0;
  int fd_ = -1;
};

}  // namespace qel_logging::file_writer
