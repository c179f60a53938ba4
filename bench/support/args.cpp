/*
 * Sorts the command line in one pass: words without a leading -- are kept in order as positional,
 * two --benchmark_ flags are read, the others of that prefix are dropped, and what remains is
 * reported through bad_flag.
 */
#include "bench/support/args.h"

#include <charconv>
#include <string_view>
#include <system_error>

namespace qel::bench {

Arguments parse_arguments(int argc, char** argv) {
  Arguments a;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (!arg.starts_with("--")) {
      a.positional.emplace_back(arg);
      continue;
    }
    if (!arg.starts_with("--benchmark_")) {
      // Parsing goes on, so of several bad flags the last one is reported.
      a.bad_flag = std::string(arg);
      continue;
    }
    if (arg == "--benchmark_list_tests" || arg == "--benchmark_list_tests=true") {
      a.list_only = true;
    } else if (arg.starts_with("--benchmark_min_time=")) {
      std::string_view value = arg.substr(arg.find('=') + 1);
      if (value.ends_with('s')) value.remove_suffix(1);
      double s = 0;
      const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), s);
      // A value of 0.5s arrives here as 0.5; 5x fails because end stops at the x, and !(s > 0)
      // also rejects NaN.
      if (value.empty() || ec != std::errc() || end != value.data() + value.size() || !(s > 0))
        a.bad_flag = std::string(arg);
      else
        a.min_time_seconds = s;
    }
    // Every other Google Benchmark flag (filter, repetitions, output
    // format) has no meaning for a fixed table of figures.
  }
  return a;
}

}  // namespace qel::bench
