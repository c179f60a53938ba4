// Caller-side cost of logging: a call on a disabled level, and an enabled
// record offered to the queue (written by the writer thread to /dev/null).

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include "lib/logging/logging.h"

namespace {

using qel_logging::Level;

void BM_DisabledLevel(benchmark::State& state) {
  std::int64_t i = 0;
  for (auto _ : state) {
    QEL_LOG(Level::Debug, "bench.disabled", {"i", i});
    ++i;
  }
}

void BM_EnabledRecord(benchmark::State& state) {
  std::int64_t i = 0;
  for (auto _ : state) {
    QEL_LOG(Level::Info, "bench.enabled", {"i", i}, {"peer", "node-12"});
    ++i;
  }
}

BENCHMARK(BM_DisabledLevel);
BENCHMARK(BM_EnabledRecord)->Threads(1)->Threads(2);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Log lines go to /dev/null; the benchmark report is on standard output.
  int null_fd = ::open("/dev/null", O_WRONLY);
  int saved = ::dup(STDERR_FILENO);
  ::dup2(null_fd, STDERR_FILENO);
  {
    qel_logging::config::LoggingConfig c;
    c.level = Level::Info;
    auto guard = qel_logging::init::init_process_logging(c, {"qel-bench", "bench"});
    if (!guard) return 1;
    benchmark::RunSpecifiedBenchmarks();
  }
  ::dup2(saved, STDERR_FILENO);
  benchmark::Shutdown();
  return 0;
}
