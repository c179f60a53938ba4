#pragma once
// Rate loops of the benchmarks: repeated operations on several threads,
// turned into completed operations per second.

#include <cstdint>
#include <functional>

namespace qel::bench {

// One thread's operation, given the iteration; true when it succeeded.
using Op = std::function<bool(std::uint64_t)>;

// Runs one loop of `make_op(thread)` on each of `threads` threads for
// `seconds` and returns completed operations per second; failed calls are
// counted on standard error.
double timed_rate(int threads, double seconds, const std::function<Op(int)>& make_op);

// Runs `body(caller, i)` for i below `per_caller` on each of `callers`
// threads and returns operations per second; a failure is said once on
// standard error.
double counted_rate(int callers, int per_caller, const std::function<bool(int, int)>& body);

}  // namespace qel::bench
