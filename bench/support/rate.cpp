/*
 * Times callbacks run by several threads and divides a count of operations by the elapsed
 * steady-clock time. timed_rate runs for a given time and counts what succeeded; counted_rate runs
 * a given number of operations and measures how long they take. Both start the clock before
 * creating their threads and read it again after joining them.
 */
#include "bench/support/rate.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "lib/clock/clock.h"

namespace qel::bench {

namespace {

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(qel::clock::system_clock()->steady_now() - start).count();
}

}  // namespace

double timed_rate(int threads, double seconds, const std::function<Op(int)>& make_op) {
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> done{0};
  std::atomic<std::uint64_t> failed{0};
  std::vector<std::thread> workers;
  std::vector<Op> ops;
  // All ops exist before the first worker starts, since workers index the vector without a lock
  // and growth would move its elements.
  for (int t = 0; t < threads; ++t) ops.push_back(make_op(t));
  const auto start = qel::clock::system_clock()->steady_now();
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      for (std::uint64_t i = 0; !stop.load(std::memory_order_relaxed); ++i) {
        if (ops[t](i)) {
          done.fetch_add(1, std::memory_order_relaxed);
        } else {
          failed.fetch_add(1, std::memory_order_relaxed);
        }
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (auto& w : workers) w.join();
  // Read after the joins: calls still running at stop are counted too, so their time has to be in
  // elapsed.
  const double elapsed = seconds_since(start);
  if (failed.load() != 0)
    std::fprintf(stderr, "  (%llu failed calls)\n", static_cast<unsigned long long>(failed.load()));
  return static_cast<double>(done.load()) / elapsed;
}

double counted_rate(int callers, int per_caller, const std::function<bool(int, int)>& body) {
  std::vector<std::thread> threads;
  std::atomic<bool> failed{false};
  const auto start = qel::clock::system_clock()->steady_now();
  for (int c = 0; c < callers; ++c) {
    threads.emplace_back([&, c] {
      for (int i = 0; i < per_caller; ++i) {
        if (!body(c, i)) failed = true;
      }
    });
  }
  for (auto& t : threads) t.join();
  const double secs = seconds_since(start);
  if (failed) std::fprintf(stderr, "an operation failed\n");
  // Counts attempts, failed ones included: 8 callers with 100 each in 2 s give 400.
  return callers * per_caller / secs;
}

}  // namespace qel::bench
