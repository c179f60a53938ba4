#pragma once
// Retention of rotated log files: the "qel-log-retention" thread removes
// rotated generations beyond a count or an age, woken through a channel that
// holds at most one command.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "lib/clock/clock.h"
#include "lib/error/error.h"

namespace qel_logging::retention {

enum class Command { Cleanup, Stop };

struct Limits {
  std::size_t max_files = 14;
  std::chrono::seconds max_age{604800};
};

namespace detail {
struct Channel;
}

// A sending side of the command channel.
class RetentionHandle {
 public:
  RetentionHandle() = default;
  // Asks for one cleanup pass; never blocks. A pass already pending absorbs
  // the request.
  void request_cleanup() const;

 private:
  friend class RetentionWorker;
  explicit RetentionHandle(std::shared_ptr<detail::Channel> ch) : channel_(std::move(ch)) {}
  std::shared_ptr<detail::Channel> channel_;
};

class RetentionWorker {
 public:
  // Starts the thread with one cleanup pass queued; file ages are measured
  // against `clock`'s wall time.
  static qel_error::Result<std::pair<RetentionWorker, RetentionHandle>> spawn(
      std::string path, Limits limits,
      std::shared_ptr<const qel::clock::Clock> clock = qel::clock::system_clock());

  RetentionWorker(RetentionWorker&&) noexcept;
  RetentionWorker& operator=(RetentionWorker&&) noexcept;
  ~RetentionWorker();  // shutdown()

  // Sends the stop command and joins the thread; a second call only sends.
  void shutdown();

 private:
  RetentionWorker() = default;
  std::shared_ptr<detail::Channel> channel_;
  std::optional<std::thread> thread_;
};

// One pass over the rotated files of `path` (names beginning with the file
// name and "."), newest first: a file stays while its position is below
// `max_files` and it is younger than `max_age` at `now`; the rest are
// removed. The first failed removal ends the pass with its error.
qel_error::Status cleanup(const std::string& path, const Limits& limits,
                          std::chrono::system_clock::time_point now);

}  // namespace qel_logging::retention
