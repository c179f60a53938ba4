/*
 * Helpers for runtime tests: an io_context run by background threads, a capture of what is written
 * to stderr, and counts of this process's threads by name. TestRuntime lets a plain test function
 * wait for a coroutine, while the thread counts are read from /proc and so work only on Linux.
 */
#include "src/runtime/runtime_fixture.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <thread>

#include "lib/clock/clock.h"
#include "src/runtime/signals.h"

namespace qel::runtime::testing {

namespace {
// As in the programs: the shutdown signals are blocked before any thread.
const bool kSignalsBlocked = block_shutdown_signals().has_value();
}  // namespace

// The work guard keeps run() from returning while no task is queued, so the threads stay until the
// destructor.
TestRuntime::TestRuntime(int threads) : work_(asio::make_work_guard(io_)) {
  (void)kSignalsBlocked;
  for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
}

TestRuntime::~TestRuntime() {
  work_.reset();
  // Makes run() return even if coroutines are still parked; without it the joins could wait for
  // them.
  io_.stop();
  for (auto& t : threads_) t.join();
}

// Blocks the calling thread and rethrows what the coroutine threw. Call it from outside the
// context's threads: on a one-thread runtime it would otherwise wait for itself.
void TestRuntime::block_on(asio::awaitable<void> a) {
  std::promise<void> done;
  auto future = done.get_future();
  asio::co_spawn(io_, std::move(a), [&done](std::exception_ptr e) {
    if (e) {
      done.set_exception(e);
    } else {
      done.set_value();
    }
  });
  future.get();
}

StderrCapture::StderrCapture() {
  char path[] = "/tmp/qel-runtime-stderr-XXXXXX";
  // The name is unlinked at once, so the file lives only as long as its descriptors and needs no
  // clean-up.
  file_ = ::mkstemp(path);
  ::unlink(path);
  ::fflush(stderr);
  saved_ = ::dup(STDERR_FILENO);
  ::dup2(file_, STDERR_FILENO);
}

StderrCapture::~StderrCapture() { finish(); }

std::string StderrCapture::finish() {
  // A negative saved_ marks a finished capture, so the destructor may follow an explicit call; a
  // second call returns an empty string.
  if (saved_ < 0) return {};
  ::fflush(stderr);
  ::dup2(saved_, STDERR_FILENO);
  ::close(saved_);
  saved_ = -1;
  // The redirected stderr shared its offset with file_, which the writes left at the end, hence
  // the rewind before reading.
  std::string out;
  ::lseek(file_, 0, SEEK_SET);
  char buf[4096];
  ssize_t n = 0;
  while ((n = ::read(file_, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  ::close(file_);
  file_ = -1;
  return out;
}

std::vector<std::string> thread_names() {
  std::vector<std::string> names;
  DIR* dir = ::opendir("/proc/self/task");
  if (dir == nullptr) return names;
  while (dirent* e = ::readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
    std::string name;
    // A thread may end between the listing and this read; it is then skipped.
    if (std::getline(comm, name)) names.push_back(name);
  }
  ::closedir(dir);
  return names;
}

// Linux keeps at most 15 characters of a thread name, so a longer name never matches.
int count_threads_named(const std::string& name) {
  const auto names = thread_names();
  return static_cast<int>(std::count(names.begin(), names.end(), name));
}

// Thread starts, renames and exits show up with a delay, so this polls every 2 ms for about a
// second. It returns the last count even if that is not the expected one; the caller must compare.
int settled_threads_named(const std::string& name, int expected) {
  const auto& clock = *qel::clock::system_clock();
  const auto until = clock.steady_now() + std::chrono::seconds(1);
  int n = count_threads_named(name);
  while (n != expected && clock.steady_now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    n = count_threads_named(name);
  }
  return n;
}

}  // namespace qel::runtime::testing
