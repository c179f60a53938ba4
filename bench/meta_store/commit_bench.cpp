// Commits per second of the store engine on the memory log with 1, 16 and
// 64 callers, each waiting for its own commit before the next, next to the
// anchor: a plain group-commit loop of the same callers over pwrite and
// fdatasync on a file of this machine's disk (QEL_BENCH_DIR, default
// /var/tmp). Both report how many records one group (one append, one
// fdatasync) held on average.
//
// Usage: meta_store_commit_bench [seconds per figure, default 2]
//        [caller counts, comma-separated, default 1,16,64]
// Google Benchmark's flags, which scripts/bench passes to every benchmark,
// are accepted: --benchmark_min_time sets the seconds per figure, the
// others are ignored.

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "bench/support/args.h"
#include "src/meta/store/engine/test_support.h"

namespace qel::meta::store::engine {
namespace {

using namespace testing;
using BenchClock = std::chrono::steady_clock;

struct Figure {
  double per_second = 0;
  double per_group = 0;
  double commit_cpu_us = 0;  // CPU of the commit thread per record
};

// CPU seconds (user and system) of this process's thread named `name`;
// 0 when there is none. Unlike a rate, this barely depends on how busy
// the rest of the machine is.
double thread_cpu_seconds(const char* name) {
  DIR* dir = ::opendir("/proc/self/task");
  if (dir == nullptr) return 0;
  double total = 0;
  while (const dirent* e = ::readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    const std::string base = std::string("/proc/self/task/") + e->d_name;
    std::ifstream comm(base + "/comm");
    std::string got;
    std::getline(comm, got);
    if (got != name) continue;
    std::ifstream stat(base + "/stat");
    std::string line;
    std::getline(stat, line);
    // Fields after the command name's closing parenthesis; utime and
    // stime are the 12th and 13th of them.
    std::istringstream rest(line.substr(line.rfind(')') + 2));
    std::string field;
    double ticks = 0;
    for (int i = 1; i <= 13 && rest >> field; ++i) {
      if (i >= 12) ticks += std::atof(field.c_str());
    }
    total += ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
  }
  ::closedir(dir);
  return total;
}

// Runs `callers` threads of `one(caller, n)` for a warm-up and then for
// `span`; `groups()` reads the number of groups formed so far.
template <typename One, typename Groups>
Figure drive(int callers, std::chrono::milliseconds span, One one, Groups groups) {
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> done{0};
  std::vector<std::thread> threads;
  threads.reserve(static_cast<std::size_t>(callers));
  for (int c = 0; c < callers; ++c) {
    threads.emplace_back([&, c] {
      for (std::uint64_t n = 0; !stop.load(std::memory_order_relaxed); ++n) {
        one(c, n);
        done.fetch_add(1, std::memory_order_relaxed);
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const std::uint64_t d0 = done.load();
  const std::uint64_t g0 = groups();
  const double c0 = thread_cpu_seconds("qel-meta-commit");
  const auto t0 = BenchClock::now();
  std::this_thread::sleep_for(span);
  const std::uint64_t d1 = done.load();
  const std::uint64_t g1 = groups();
  const double c1 = thread_cpu_seconds("qel-meta-commit");
  const auto t1 = BenchClock::now();
  stop = true;
  for (auto& t : threads) t.join();
  const double secs = std::chrono::duration<double>(t1 - t0).count();
  Figure f;
  f.per_second = static_cast<double>(d1 - d0) / secs;
  f.per_group = g1 > g0 ? static_cast<double>(d1 - d0) / static_cast<double>(g1 - g0) : 0;
  f.commit_cpu_us = d1 > d0 ? (c1 - c0) * 1e6 / static_cast<double>(d1 - d0) : 0;
  return f;
}

Figure store_rate(int callers, std::chrono::milliseconds span) {
  StoreFixture fx;
  auto log = std::make_shared<FaultLog>(fx.memory(1 << 16, 1 << 22, 1ull << 40));
  auto store = Store::open_log_with_options(log, std::nullopt, big_limits()).value();
  return drive(
      callers, span,
      [&](int c, std::uint64_t n) {
        const std::string id = std::to_string(c) + "-" + std::to_string(n);
        auto r = store->mutate(Mutation(put_if("bench", id, "s", id, "v", 0)), Lane::Foreground);
        if (!committed_of(r)) {
          std::fprintf(stderr, "commit failed: %s\n",
                       r ? "condition" : r.error().display().c_str());
          std::abort();
        }
      },
      [&] { return static_cast<std::uint64_t>(log->appends.load()); });
}

// The anchor: each caller adds a 128-byte record to the open group and
// waits until a sync covers it; one thread writes and fdatasyncs each
// group.
Figure fdatasync_rate(int callers, std::chrono::milliseconds span) {
  const char* env = std::getenv("QEL_BENCH_DIR");
  const std::string path = std::string(env ? env : "/var/tmp") + "/qel-commit-anchor.bin";
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    std::perror("open anchor file");
    std::abort();
  }
  std::mutex mu;
  std::condition_variable work;
  std::condition_variable synced_cv;
  std::vector<char> open_group;
  std::uint64_t queued = 0;
  std::uint64_t synced = 0;
  std::atomic<std::uint64_t> groups{0};
  bool stop = false;
  std::thread syncer([&] {
    std::vector<char> buf;
    off_t offset = 0;
    std::unique_lock lock(mu);
    for (;;) {
      work.wait(lock, [&] { return stop || !open_group.empty(); });
      if (open_group.empty()) return;
      buf.swap(open_group);
      const std::uint64_t upto = queued;
      lock.unlock();
      if (::pwrite(fd, buf.data(), buf.size(), offset) != static_cast<ssize_t>(buf.size()) ||
          ::fdatasync(fd) != 0) {
        std::perror("anchor write");
        std::abort();
      }
      offset += static_cast<off_t>(buf.size());
      buf.clear();
      lock.lock();
      synced = upto;
      groups.fetch_add(1, std::memory_order_relaxed);
      synced_cv.notify_all();
    }
  });
  const Figure f = drive(
      callers, span,
      [&](int, std::uint64_t) {
        std::unique_lock lock(mu);
        open_group.insert(open_group.end(), 128, 'r');
        const std::uint64_t mine = ++queued;
        work.notify_one();
        synced_cv.wait(lock, [&] { return synced >= mine; });
      },
      [&] { return groups.load(std::memory_order_relaxed); });
  {
    std::lock_guard lock(mu);
    stop = true;
  }
  work.notify_one();
  syncer.join();
  ::close(fd);
  ::unlink(path.c_str());
  return f;
}

}  // namespace
}  // namespace qel::meta::store::engine

int main(int argc, char** argv) {
  using namespace qel::meta::store::engine;
  const auto args = qel::bench::parse_arguments(argc, argv);
  if (args.bad_flag) {
    std::fprintf(stderr, "unknown or malformed flag: %s\n", args.bad_flag->c_str());
    return 2;
  }
  if (args.list_only) {
    std::printf("store engine, memory log\nanchor: fdatasync group loop\n");
    return 0;
  }
  double seconds = args.min_time_seconds.value_or(2.0);
  if (!args.positional.empty()) {
    const std::string& text = args.positional[0];
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
    if (ec != std::errc() || end != text.data() + text.size() || !(seconds > 0)) {
      std::fprintf(stderr, "seconds per figure: a positive number\n");
      return 2;
    }
  }
  const auto span = std::chrono::milliseconds(static_cast<long>(seconds * 1000));
  std::printf("%-30s %8s %12s %10s %16s\n", "figure", "callers", "commits/s", "per group",
              "commit-thread us");
  std::vector<int> counts;
  const std::string_view list =
      args.positional.size() > 1 ? std::string_view(args.positional[1]) : "1,16,64";
  for (std::size_t at = 0; at <= list.size();) {
    const std::size_t comma = std::min(list.find(',', at), list.size());
    int n = 0;
    const auto [end, ec] = std::from_chars(list.data() + at, list.data() + comma, n);
    if (ec != std::errc() || end != list.data() + comma || n <= 0) {
      std::fprintf(stderr, "caller counts: positive numbers separated by commas\n");
      return 2;
    }
    counts.push_back(n);
    at = comma + 1;
  }
  for (int callers : counts) {
    const Figure s = store_rate(callers, span);
    std::printf("%-30s %8d %12.0f %10.1f %16.1f\n", "store engine, memory log", callers,
                s.per_second, s.per_group, s.commit_cpu_us);
    const Figure a = fdatasync_rate(callers, span);
    std::printf("%-30s %8d %12.0f %10.1f %16s\n", "anchor: fdatasync group loop", callers,
                a.per_second, a.per_group, "-");
    std::fflush(stdout);
  }
  return 0;
}
