// The commit thread's work per record, on one thread and without callers,
// queue or log, so that its figure hardly moves with the machine's load:
// each record is prepared on the group's working state as the engine does
// (transaction, history retention, record and frame size), and every group
// of 8 records is published (shared with a reader until the next group is)
// so that each group copies the paths it changes. Thread CPU per record,
// next to the anchor: the same groups doing only one persistent-map insert
// of each record's key.
//
// Usage: meta_store_prepare_bench [records per round, default 100000]

#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "lib/pmap/map.h"
#include "src/meta/store/admission/admission.h"
#include "src/meta/store/engine/test_support.h"
#include "src/meta/store/journal/frame.h"
#include "src/meta/store/state/replay/replay.h"

namespace qel::meta::store::engine {
namespace {

using namespace testing;

constexpr std::size_t kGroup = 8;
constexpr std::uint64_t kRecordMax = 1 << 16;

double thread_cpu_ns() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
}

[[noreturn]] void die(const char* what, const qel_error::Error& e) {
  std::fprintf(stderr, "%s: %s\n", what, e.display().c_str());
  std::abort();
}

constexpr int kRounds = 5;

// Nanoseconds of this thread per record: the best of five rounds of
// `records` records each, after a warm-up of a tenth as many. The best
// round is the one least disturbed by the rest of the machine.
template <typename Group>
double per_record(std::uint64_t records, Group group) {
  std::uint64_t n = 0;
  for (; n < records / 10; n += kGroup) group(n);
  double best = 0;
  for (int r = 0; r < kRounds; ++r) {
    const std::uint64_t start = n;
    const double t0 = thread_cpu_ns();
    for (; n < start + records; n += kGroup) group(n);
    const double ns = (thread_cpu_ns() - t0) / static_cast<double>(n - start);
    if (r == 0 || ns < best) best = ns;
  }
  return best;
}

double prepare_ns(std::uint64_t records, const history::Limits& limits) {
  auto in_flight = admission::InFlight::create(1 << 20);
  auto published = std::make_shared<const state::State>();
  journal::WriterTip tip;
  std::uint64_t now = 1'000'000;
  return per_record(records, [&](std::uint64_t first) {
    state::State pending = published->clone();
    std::vector<admission::InFlightGuard> guards;
    for (std::uint64_t i = first; i < first + kGroup; ++i) {
      const std::string id = std::to_string(i);
      bool changed = false;
      auto prepared = state::replay::prepare_txn_in_place(
          pending, put_if("bench", id, "s", id, "v", 0), ++now, kRecordMax, true, changed);
      if (!prepared) die("prepare", prepared.error());
      if (!prepared->decision) std::abort();
      std::optional<history::Delta> retention;
      auto hist = in_flight->prepare_history(pending, now, limits);
      if (!hist) die("history", hist.error());
      if (*hist) {
        guards.push_back(std::move((*hist)->guard));
        pending = std::move((*hist)->state);
        retention = std::move((*hist)->delta);
      }
      if (!pending.history_fits(limits)) std::abort();
      records::Record record{
          records::Record::Decision{std::move(*prepared->decision), std::move(retention)}};
      auto framed = journal::frame_size(tip, record);
      if (!framed) die("frame", framed.error());
      ++tip.tip.sequence;
    }
    published = std::make_shared<const state::State>(std::move(pending));
  });
}

double anchor_ns(std::uint64_t records) {
  using Tree = pmap::Map<std::string, std::string>;
  auto published = std::make_shared<const Tree>();
  return per_record(records, [&](std::uint64_t first) {
    Tree pending = *published;
    for (std::uint64_t i = first; i < first + kGroup; ++i) {
      const std::string id = std::to_string(i);
      pending.insert_or_assign("bench/s/" + id, id);
    }
    published = std::make_shared<const Tree>(std::move(pending));
  });
}

}  // namespace
}  // namespace qel::meta::store::engine

int main(int argc, char** argv) {
  using namespace qel::meta::store::engine;
  const long arg = argc > 1 ? std::atol(argv[1]) : 100000;
  if (arg <= 0) {
    std::fprintf(stderr, "records per round: a positive number\n");
    return 2;
  }
  const auto records = static_cast<std::uint64_t>(arg);
  // Retained history far below its limits, and at them (every record then
  // retires the oldest request and event group).
  auto small = testing::big_limits();
  small.request_outcomes_max = 4096;
  small.watch_events_max = 4096;
  std::printf("%-44s %12s %8s\n", "figure", "ns/record", "ratio");
  const double anchor = anchor_ns(records);
  std::printf("%-44s %12.0f %8s\n", "anchor: one pmap insert per record", anchor, "1.00");
  const double below = prepare_ns(records, testing::big_limits());
  std::printf("%-44s %12.0f %8.2f\n", "prepare, history below its limits", below, below / anchor);
  const double at = prepare_ns(records, small);
  std::printf("%-44s %12.0f %8.2f\n", "prepare, history at its limits", at, at / anchor);
  return 0;
}
