// Throughput of the UTF-8 check and of JSON string writing on ASCII text and
// on text with multi-byte characters.

#include <benchmark/benchmark.h>

#include <string>

#include "lib/logging/json_writer.h"
#include "lib/text/json.h"
#include "lib/text/utf8.h"

namespace {

std::string sample(bool multibyte) {
  std::string s;
  while (s.size() < 4096) {
    s += "path/to/some-file_name.txt ";
    if (multibyte) s += "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 ";
  }
  return s;
}

void BM_ValidUtf8(benchmark::State& state) {
  const std::string s = sample(state.range(0) != 0);
  for (auto _ : state) benchmark::DoNotOptimize(qel::text::valid_utf8(s));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * s.size()));
}
BENCHMARK(BM_ValidUtf8)->Arg(0)->Arg(1);

void BM_JsonString(benchmark::State& state) {
  const std::string s = sample(state.range(0) != 0);
  std::string out;
  for (auto _ : state) {
    out.clear();
    qel::text::append_json_string(out, s);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * s.size()));
}
BENCHMARK(BM_JsonString)->Arg(0)->Arg(1);

// The log writer's form, which also replaces invalid UTF-8.
void BM_LogJsonString(benchmark::State& state) {
  const std::string s = sample(state.range(0) != 0);
  std::string out;
  for (auto _ : state) {
    out.clear();
    qel_logging::json::append_string(out, s);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * s.size()));
}
BENCHMARK(BM_LogJsonString)->Arg(0)->Arg(1);

}  // namespace
BENCHMARK_MAIN();
