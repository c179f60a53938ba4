/*
 * Removes old rotated log files on a background thread. Spawning queues a first cleanup; handles
 * request more through a one-place channel, and shutdown sends the stop command through the same
 * place and joins the thread. A cleanup pass keeps no state between runs: it lists the directory,
 * sorts the matching files newest first and deletes those beyond the count or age limit.
 */
#include "lib/logging/retention.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "lib/logging/fallback.h"
#include "lib/logging/json_writer.h"
#include "lib/logging/path_parts.h"
#include "lib/thread/thread.h"

namespace qel_logging::retention {

namespace detail {

// Capacity-one channel; `receiver_alive` is false once the thread has ended.
struct Channel {
  // Guards the slot and both flags.
  std::mutex mu;
  // Serves both directions: the worker waits for a full slot, shutdown for an empty one or an
  // ended thread.
  std::condition_variable changed;
  std::optional<Command> slot;
  bool receiver_alive = true;
  bool panicked = false;
};

}  // namespace detail

void RetentionHandle::request_cleanup() const {
  if (!channel_) {
    fallback::report("retention worker is unavailable");
    return;
  }
  {
    std::lock_guard lock(channel_->mu);
    if (!channel_->receiver_alive) {
      // Report outside the lock below.
    } else {
      // A waiting command absorbs this request. A pending cleanup lists the directory only after
      // it is taken, so it also sees files that exist now, and a waiting Stop is not overwritten.
      if (!channel_->slot) {
        channel_->slot = Command::Cleanup;
        channel_->changed.notify_all();
      }
      return;
    }
  }
  fallback::report("retention worker is unavailable");
}

namespace {

// Applies to the calling thread only; signals sent to the process are then delivered to other
// threads.
void block_signals() {
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, nullptr);
}

void run_worker(const std::shared_ptr<detail::Channel>& ch, const std::string& path,
                const Limits& limits, const qel::clock::Clock& clock) {
  for (;;) {
    Command cmd;
    {
      std::unique_lock lock(ch->mu);
      ch->changed.wait(lock, [&] { return ch->slot.has_value(); });
      cmd = *ch->slot;
      // The slot is emptied and the lock released before the slow directory work, so callers do
      // not wait for it and one more request can queue up meanwhile.
      ch->slot.reset();
      ch->changed.notify_all();
    }
    if (cmd == Command::Stop) return;
    auto r = cleanup(path, limits, clock.wall_now());
    // A failed pass is reported and the loop goes on to the next command.
    if (!r) fallback::report("retention cleanup failed: " + r.error().message());
  }
}

}  // namespace

qel_error::Result<std::pair<RetentionWorker, RetentionHandle>> RetentionWorker::spawn(
    std::string path, Limits limits, std::shared_ptr<const qel::clock::Clock> clock) {
  auto ch = std::make_shared<detail::Channel>();
  // Set before the thread exists, so no lock is needed, and the first pass runs without a request.
  ch->slot = Command::Cleanup;
  RetentionWorker worker;
  worker.channel_ = ch;
  auto started = qel_thread::start("qel-log-retention",
                                   [ch, path = std::move(path), limits, clock = std::move(clock)] {
                                     block_signals();
                                     try {
                                       run_worker(ch, path, limits, *clock);
                                     } catch (...) {
                                       // An exception leaving the thread would end the process; it
                                       // is recorded here and reported by shutdown.
                                       std::lock_guard lock(ch->mu);
                                       ch->panicked = true;
                                     }
                                     // Reached after a normal stop and after an exception, so a
                                     // shutdown waiting on the slot wakes up.
                                     std::lock_guard lock(ch->mu);
                                     ch->receiver_alive = false;
                                     ch->changed.notify_all();
                                   });
  if (!started) return std::unexpected(std::move(started).error());
  worker.thread_.emplace(std::move(*started));
  RetentionHandle handle(ch);
  return std::pair<RetentionWorker, RetentionHandle>(std::move(worker), std::move(handle));
}

RetentionWorker::RetentionWorker(RetentionWorker&& o) noexcept
    : channel_(std::move(o.channel_)), thread_(std::move(o.thread_)) {
  // A moved-from optional still holds a value, so it is emptied explicitly.
  o.thread_.reset();
}

RetentionWorker& RetentionWorker::operator=(RetentionWorker&& o) noexcept {
  if (this != &o) {
    // Stops and joins the current worker while its channel is still at hand.
    shutdown();
    channel_ = std::move(o.channel_);
    thread_ = std::move(o.thread_);
    o.thread_.reset();
  }
  return *this;
}

RetentionWorker::~RetentionWorker() { shutdown(); }

void RetentionWorker::shutdown() {
  if (!channel_) return;
  {
    std::unique_lock lock(channel_->mu);
    // Lets a queued cleanup be taken instead of replacing it; the worker sees Stop once that pass
    // is done. If the thread has already ended, receiver_alive ends the wait.
    channel_->changed.wait(lock, [&] { return !channel_->slot || !channel_->receiver_alive; });
    if (channel_->receiver_alive) {
      channel_->slot = Command::Stop;
      channel_->changed.notify_all();
    }
  }
  if (thread_) {
    if (thread_->joinable()) thread_->join();
    thread_.reset();
    bool panicked;
    {
      std::lock_guard lock(channel_->mu);
      panicked = channel_->panicked;
    }
    if (panicked) fallback::report("retention worker panicked during shutdown");
  }
}

namespace {

struct Candidate {
  std::string name;
  struct timespec mtime;
};

bool newer(const timespec& a, const timespec& b) {
  return a.tv_sec != b.tv_sec ? a.tv_sec > b.tv_sec : a.tv_nsec > b.tv_nsec;
}

}  // namespace

qel_error::Status cleanup(const std::string& path, const Limits& limits,
                          std::chrono::system_clock::time_point now) {
  auto name = qel_logging::detail::file_name(path);
  if (!name || !json::valid_utf8(*name)) {
    return std::unexpected(qel_error::Error::from_io_category(qel_error::IoCategory::InvalidInput,
                                                              "log path has no file name"));
  }
  // With the dot, "node.log." matches "node.log.1" but not the live file "node.log".
  const std::string prefix = *name + ".";
  std::string dir = qel_logging::detail::parent_dir(path);
  // A bare file name means the current directory.
  if (dir.empty()) dir.push_back('.');

  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // The first pass runs before the log file has created its directory.
  if (dfd < 0 && errno == ENOENT) return {};
  if (dfd < 0) return std::unexpected(qel_error::Error::from_errno(errno));
  // On success the stream owns dfd, and closedir closes it; dfd stays usable for the calls below
  // until then. On failure it must be closed by hand, with errno saved first.
  DIR* d = ::fdopendir(dfd);
  if (d == nullptr) {
    int err = errno;
    ::close(dfd);
    return std::unexpected(qel_error::Error::from_errno(err));
  }
  std::vector<Candidate> candidates;
  for (;;) {
    // readdir returns null both at the end and on error; only errno, cleared beforehand, tells
    // them apart.
    errno = 0;
    dirent* e = ::readdir(d);
    if (e == nullptr) {
      if (errno != 0) {
        int err = errno;
        ::closedir(d);
        return std::unexpected(qel_error::Error::from_errno(err));
      }
      break;
    }
    std::string_view entry(e->d_name);
    if (!entry.starts_with(prefix) || !json::valid_utf8(entry)) continue;
    struct stat st;
    // An entry that cannot be examined, such as one just deleted, is skipped. A symbolic link is
    // judged by its own time, not its target's.
    if (::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    candidates.push_back({std::string(entry), st.st_mtim});
  }

  // Newest first, so the position below is the number of newer files and can be compared with
  // max_files.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Candidate& a, const Candidate& b) { return newer(a.mtime, b.mtime); });

  const auto now_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch());
  const auto max_age = std::chrono::duration_cast<std::chrono::nanoseconds>(limits.max_age);
  qel_error::Status result;
  for (std::size_t pos = 0; pos < candidates.size(); ++pos) {
    const auto& c = candidates[pos];
    auto mtime = std::chrono::seconds(c.mtime.tv_sec) + std::chrono::nanoseconds(c.mtime.tv_nsec);
    bool keep;
    if (mtime > now_ns) {
      // A time stamp in the future gives no usable age, so only the count decides.
      keep = pos < limits.max_files;
    } else {
      // With 14 files and 604800 seconds, position 14 is deleted however new it is, and so is a
      // file exactly 604800 seconds old. With max_files at zero every candidate goes.
      keep = pos < limits.max_files && (now_ns - mtime) < max_age;
    }
    if (keep) continue;
    if (::unlinkat(dfd, c.name.c_str(), 0) != 0) {
      // The first failure ends the pass; the older files behind it stay in place until another
      // pass.
      result = std::unexpected(qel_error::Error::from_errno(errno));
      break;
    }
  }
  ::closedir(d);
  return result;
}

}  // namespace qel_logging::retention
