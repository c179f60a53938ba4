#pragma once
// The arguments of the benchmark programs that are not Google Benchmark
// mains. scripts/bench passes every benchmark the same arguments, Google
// Benchmark's own flags among them: those are taken apart here, so that a
// program reads only its positional arguments and the few flags that have
// a meaning for it.

#include <optional>
#include <string>
#include <vector>

namespace qel::bench {

struct Arguments {
  std::vector<std::string> positional;
  // --benchmark_min_time (seconds, "0.5" or "0.5s"): time per figure.
  std::optional<double> min_time_seconds;
  // --benchmark_list_tests: list, run nothing.
  bool list_only = false;
  // A flag that is neither ours nor Google Benchmark's ("--x"), or a
  // --benchmark_min_time that is not a positive number of seconds.
  std::optional<std::string> bad_flag;
};

Arguments parse_arguments(int argc, char** argv);

}  // namespace qel::bench
