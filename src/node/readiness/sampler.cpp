/*
 * Probes the data directory and the RDMA port on a timer and stores both results in the shared
 * readiness record. A coroutine keeps the schedule and claims the record's running flag, then
 * hands the blocking system calls to a pool thread, which records the results and releases the
 * flag. That flag is the only link between the two: it prevents overlapping samples and tells
 * shutdown whether one is still in flight. The probes themselves are plain functions that return a
 * verdict and an optional text.
 */
#include "src/node/readiness/sampler.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <cerrno>
#include <cstring>

#include "src/node/runtime/runtime.h"

namespace qel::node::readiness {

namespace {

std::string os_text(int err) { return std::strerror(err); }

// mkdir -p with the given mode; an existing directory is fine.
int make_dirs(const std::string& path, mode_t mode) {
  // Each prefix that ends before a slash or at the end of the string is created in turn: "/a/b"
  // gives "/a" at pos 2 and "/a/b" at pos 4. Starting at 1 skips the leading slash. EEXIST also
  // covers a regular file, which then shows up as an error on the next component or at open.
  for (std::size_t pos = 1; pos <= path.size(); ++pos) {
    if (pos != path.size() && path[pos] != '/') continue;
    const std::string part = path.substr(0, pos);
    if (::mkdir(part.c_str(), mode) != 0 && errno != EEXIST) return errno;
  }
  return 0;
}

std::string trim(const std::string& s) {
  const auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  std::size_t b = 0, e = s.size();
  while (b < e && ws(s[b])) ++b;
  while (e > b && ws(s[e - 1])) --e;
  return s.substr(b, e - b);
}

void sample_once(const std::shared_ptr<NodeReadiness>& r, const std::string& data_dir) {
  auto data = sample_data_device(data_dir);
  auto rdma = sample_rdma_sysfs_at("/sys/class/infiniband", r->rdma_required(),
                                   r->rdma_configured(), r->rdma_device());
  // Results go in before the running flag is cleared, so the next sample cannot start and be
  // overwritten by this one.
  r->note_resource_observation(data.first, std::move(data.second), rdma.first,
                               std::move(rdma.second));
  r->finish_sample();
}

qel::runtime::Services::Task sampler_task(std::shared_ptr<NodeReadiness> r, std::string data_dir,
                                          qel::runtime::ShutdownReceiver flag) {
  // The reference stays valid across suspensions because the coroutine frame owns `r`, which owns
  // the clock.
  const auto& clock = r->clock();
  auto next = clock.steady_now();
  for (;;) {
    const auto now = clock.steady_now();
    const bool stop = co_await qel::runtime::sleep_or_shutdown(
        next > now ? next - now : std::chrono::nanoseconds::zero(), clock, flag);
    if (stop) break;
    // Missed ticks are delayed, not bunched.
    next = clock.steady_now() + std::chrono::seconds(15);
    // A refused claim skips this tick; it also replaces the observations with "still running"
    // failures once the sample in flight is older than 15 s.
    if (!r->try_begin_sample()) continue;
    auto runtime = qel::node::runtime::current();
    // Captures copies because the job can outlive this coroutine, which gives up after 5 s at
    // shutdown.
    auto job = [r, data_dir] { sample_once(r, data_dir); };
    if (!runtime || !runtime->spawn_blocking(std::move(job))) {
      r->note_resource_observation(false, "readiness sampler could not start", false,
                                   "readiness sampler could not start");
      // No job will run to release the flag, so it is released here; otherwise every later tick
      // would be skipped.
      r->finish_sample();
    }
  }
  // Shutdown: wait at most 5 s for a sample in flight.
  const auto limit = clock.steady_now() + std::chrono::seconds(5);
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor);
  // The pool job signals its end only through the flag, hence the polling. The 10 ms pauses run on
  // asio's real timer, while the limit is measured on the record's clock.
  while (r->sample_running()) {
    if (clock.steady_now() >= limit) {
      r->note_blocked_sampler_if_needed();
      co_return qel_error::fail(qel_error::code::IO_UNAVAILABLE,
                                "readiness sampler did not finish before shutdown timeout");
    }
    timer.expires_after(std::chrono::milliseconds(10));
    std::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  co_return qel_error::Status{};
}

}  // namespace

Probe sample_data_device(const std::string& data_dir) {
  const std::string dir = data_dir + "/.qel-internal-health";
  if (int err = make_dirs(dir, 0700); err != 0) return {false, os_text(err)};
  const std::string file = dir + "/probe";
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return {false, os_text(errno)};
  const char* bytes = "ok";
  std::size_t done = 0;
  while (done < 2) {
    const ssize_t n = ::write(fd, bytes + done, 2 - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved before close, which may change errno.
      const int err = errno;
      ::close(fd);
      return {false, os_text(err)};
    }
    done += static_cast<std::size_t>(n);
  }
  // The fsync forces the data out of the page cache, so a device error can surface here. If it
  // fails, unlink is skipped and the file stays; O_TRUNC lets the next probe reuse it.
  if (::fsync(fd) != 0 || ::unlink(file.c_str()) != 0) {
    const int err = errno;
    ::close(fd);
    return {false, os_text(err)};
  }
  ::close(fd);
  return {true, std::nullopt};
}

Probe sample_rdma_sysfs_at(const std::string& root, bool required, bool configured,
                           const std::optional<std::string>& device) {
  // An absent, optional RDMA device is unavailable but not an error, hence no text.
  if (!configured && !required) return {false, std::nullopt};
  if (!configured || !device || device->empty()) return {false, "rdma_device is not configured"};
  const std::string path = root + "/" + *device + "/ports/1/state";
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  std::string text;
  int err = 0;
  if (fd < 0) {
    err = errno;
  } else {
    char buf[256];
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) err = errno;
      if (n <= 0) break;
      text.append(buf, static_cast<std::size_t>(n));
      // Bounds the text: with full 256-byte reads the loop stops at 4352 bytes at the latest.
      if (text.size() > 4096) break;
    }
    ::close(fd);
  }
  if (err != 0) {
    return {false, "RDMA device " + *device + " accepted port 1 state is not readable at " + path +
                       ": " + os_text(err)};
  }
  const auto colon = text.find(':');
  // "4: ACTIVE\n" is cut after the colon and trimmed to "ACTIVE"; text without a colon is compared
  // whole. The failure message below keeps the number, as in "1: DOWN".
  const std::string state = trim(colon == std::string::npos ? text : text.substr(colon + 1));
  if (state == "ACTIVE") return {true, std::nullopt};
  return {false, "RDMA device " + *device + " accepted port 1 is not ACTIVE: " + trim(text)};
}

void start_readiness_sampler(std::shared_ptr<NodeReadiness> readiness, std::string data_dir,
                             qel::runtime::Services& services) {
  auto flag = services.subscribe();
  services.spawn(sampler_task(std::move(readiness), std::move(data_dir), std::move(flag)));
}

}  // namespace qel::node::readiness
