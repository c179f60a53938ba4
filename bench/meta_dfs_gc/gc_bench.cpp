// One collection pass over a state of 100,000 chunk records (50,000 files of
// two chunks, a tenth of them unlinked), its time and the memory it takes,
// next to the anchors of the same run: pinning a view and copying its
// snapshot (the read every pass starts with) and the plan alone over that
// snapshot.

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "src/meta/dfs/gc/plan.h"
#include "src/meta/dfs/gc/test_fixture.h"

namespace {

using namespace qel::meta;
using namespace qel::meta::dfs::gc::testing;
using SteadyClock = std::chrono::steady_clock;

// kFiles should stay a multiple of kBatch: the fill loop runs kFiles / kBatch whole batches, 50
// here, and a remainder would be dropped. The report's "100000 chunk records" is fixed text, so it
// has to be edited along with this count.
constexpr int kFiles = 50000;
constexpr int kBatch = 1000;

// On Linux ru_maxrss is a high-water mark in KiB that does not fall when memory is freed.
long max_rss_kib() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

// The second field of statm counts resident pages, and the factor 4 assumes 4 KiB pages. A failed
// open or parse yields 0.
long rss_kib() {
  long pages = 0;
  long resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return resident * 4;
}

template <class F>
double seconds(F&& f) {
  const auto start = SteadyClock::now();
  f();
  return std::chrono::duration<double>(SteadyClock::now() - start).count();
}

}  // namespace

int main() {
  GcFixture fx;
  fx.register_node("a", "sa", 1000000);
  for (int b = 0; b < kFiles / kBatch; ++b) {
    std::vector<MetaEntity> batch;
    for (int i = b * kBatch; i < (b + 1) * kBatch; ++i) {
      const std::string n = std::to_string(i);
      // Every tenth file gets 0 instead of 1 as its second argument: file 10 gets 0, file 11 gets
      // 1. That makes 5,000 such files holding 10,000 chunks.
      auto f = file("i" + n, i % 10 == 0 ? 0 : 1, "v" + n, {"c" + n + "a", "c" + n + "b"});
      for (auto& e : f) batch.push_back(std::move(e));
    }
    fx.write(std::move(batch));
  }
  std::size_t entities = 0;
  const double snapshot_s = seconds([&] {
    auto view = fx.store()->pin_view().value();
    entities = view.snapshot().value().second.size();
  });
  std::size_t dead = 0;
  // Pins and copies again inside the timer, so plan_s includes that read; the plan's own share is
  // roughly plan_s minus snapshot_s.
  const double plan_s = seconds([&] {
    auto view = fx.store()->pin_view().value();
    auto snap = view.snapshot().value();
    std::vector<const qel::dfs::gc::GcReference*> refs;
    auto plan = dfs::gc::plan_bounded(snap.second, refs, fx.now(), 1000, 512);
    dead = plan.dead_keys.size();
  });
  const long rss_before = rss_kib();
  // The two timed sections above have already raised this mark, so the growth printed later counts
  // only what the pass needs beyond their peak.
  const long peak_before = max_rss_kib();
  std::size_t collected = 0;
  const double pass_s = seconds([&] {
    auto out = fx.collect("a", "sa", 0);
    if (!out) {
      // Returning leaves only the lambda: the report still prints, with 0 chunks published.
      std::fprintf(stderr, "pass failed: %s\n", out.error().message().c_str());
      return;
    }
    collected = out->chunk_ids.size();
  });
  const long peak_after = max_rss_kib();
  std::printf("state: %zu entities (100000 chunk records), plan finds %zu dead keys\n", entities,
              dead);
  std::printf("anchor  pin view + snapshot copy : %8.1f ms\n", snapshot_s * 1e3);
  std::printf("anchor  snapshot + plan          : %8.1f ms\n", plan_s * 1e3);
  std::printf("collection pass (plan + commits) : %8.1f ms, %zu dead chunks published\n",
              pass_s * 1e3, collected);
  std::printf("memory  resident before pass     : %8ld KiB\n", rss_before);
  std::printf("memory  peak growth during pass  : %8ld KiB\n", peak_after - peak_before);
  return 0;
}
